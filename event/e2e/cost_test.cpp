// What one event may cost a running zv-event program: its memory, the
// deliveries it holds back, the bounds on what it names. The stand-in (in
// this process) plays the router's internal entry point, the access service
// and the repository server; a receiver in this process counts what arrives.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/event/event/event.grpc.pb.h"
#include "event/application/testing/listening_ports.h"
#include "event/application/testing/node_env.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/testing/temp_dir.h"
#include "testing/process/process.h"
#include "testing/standin/standin.h"

namespace {

namespace fs = std::filesystem;
namespace proc = zv::testing::process;
namespace http = zv::platform::http;
namespace pb = com::zorvik::event::v1::event;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using zv::event::application::testing::kJoinKey;

// Counts the deliveries per path and the bytes of their bodies.
class Receiver {
 public:
  Receiver() {
    http::ServerOptions o;
    o.worker_threads = 16;
    o.max_queued_requests = 100'000;
    o.max_body_bytes = 8 << 20;
    server_ = std::make_unique<http::Server>(std::move(o), [this](http::ResponseWriter& w, http::Request& r) {
      auto body = r.Body().ReadAll(8 << 20);
      {
        std::lock_guard lock(mu_);
        ++counts_[std::string(r.Path())];
        order_.push_back(std::string(r.Path()));
        bytes_ += body ? body->size() : 0;
      }
      w.WriteHeader(204);
    });
    if (!server_->Start()) throw std::runtime_error("receiver start failed");
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + path; }
  std::size_t Count(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  // The position among all deliveries at which `path` first arrived.
  std::optional<std::size_t> FirstAt(const std::string& path) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (order_[i] == path) return i;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> counts_;  // GUARDED_BY(mu_)
  std::vector<std::string> order_;             // GUARDED_BY(mu_)
  std::uint64_t bytes_ = 0;                    // GUARDED_BY(mu_)
  std::unique_ptr<http::Server> server_;
};

// A port that takes connections and never answers: the kernel completes
// them into the listen queue, which is never read.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("silent port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/held"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class EventCostTest : public testing::Test {
 protected:
  void SetUp() override {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    zv::testing::standin::Options so;
    so.join_key_hex = kJoinKey;
    auto standin = zv::testing::standin::Standin::Start(so);
    ASSERT_TRUE(standin) << standin.error().Text();
    standin_ = std::move(*standin);
    zv::testing::standin::EventData data;
    data.domains = json::array({{{"id", "artifacts"}, {"name", "Artifacts"}, {"service", "zvdp"}, {"eventTypes", json::array()}}});
    standin_->SetEventData(data);
  }

  void TearDown() override {
    if (event_) {
      EXPECT_TRUE(event_->Signal(SIGINT));
      EXPECT_EQ(event_->Wait(120s), 0) << event_->Log();
      event_.reset();
    }
    if (HasFailure()) temp_dir_.Keep();  // for its logs
  }

  void StartEvent(std::vector<std::string> extra_env = {}) {
    proc::Options o;
    o.argv = {ZV_EVENT_BINARY};
    o.env = zv::event::application::testing::NodeEnv(dir_, standin_->Port());
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.log_path = dir_ + "/out";
    std::string error;
    event_ = proc::Process::Start(std::move(o), &error);
    ASSERT_NE(event_, nullptr) << error;
    ASSERT_TRUE(event_->WaitForLog("service initialization completed", 120s)) << event_->Log();
    auto ports = zv::event::application::testing::ListeningPorts(event_->Log());
    ASSERT_TRUE(ports) << event_->Log();
    rest_port_ = ports->first;
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(ports->second), grpc::InsecureChannelCredentials());
    auto service = standin_->IssueAdminToken("zvdp@cost");
    ASSERT_TRUE(service);
    service_token_ = *service;
  }

  void Subscribe(const std::string& key, const std::string& path) { SubscribeUrl(key, receiver_.Url(path)); }

  void SubscribeUrl(const std::string& key, const std::string& url) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto admin = standin_->IssueToken(
        {{"sub", "zvac@x/users/root"}, {"scp", "applied-permissions/admin"}, {"aud", "*@*"}, {"iat", now}, {"exp", now + 600}});
    ASSERT_TRUE(admin);
    http::Client client({});
    http::Header h;
    h.Set("Authorization", "Bearer " + *admin);
    const json sub = {{"key", key},
                      {"event_filter", {{"domain", "artifacts"}, {"event_types", json::array()}}},
                      {"handlers", json::array({{{"handler_type", "webhook"}, {"url", url}, {"secret", ""}}})}};
    auto created = client.Post(zv::Context::Background(),
                               "http://127.0.0.1:" + std::to_string(rest_port_) + "/api/v1/subscriptions",
                               "application/json", sub.dump(), h);
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : created.error().Text());
  }

  pb::PostEventReport Post(const std::string& id, const std::vector<std::string>& keys, const std::string& payload) {
    auto stub = pb::EventResource::NewStub(channel_);
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 60s);
    call.AddMetadata("authorization", "Bearer " + service_token_);
    pb::Event e;
    e.set_id(id);
    e.set_domain("artifacts");
    e.set_type("deployed");
    for (const auto& k : keys) e.add_keys(k);
    e.set_payload(payload);
    pb::PostEventReport report;
    auto st = stub->PostEvent(&call, e, &report);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return report;
  }

  zv::platform::testing::TempDir temp_dir_{"zv-event-cost"};
  const std::string dir_ = temp_dir_.Path();
  std::unique_ptr<zv::testing::standin::Standin> standin_;
  Receiver receiver_;
  std::unique_ptr<proc::Process> event_;
  int rest_port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::string service_token_;
};

// One event of 1 MiB naming one subscription 1,000 times: its deliveries
// share the event and its body, and the memory is given back after them.
TEST_F(EventCostTest, ALargeEventNamingOneSubscriptionOftenCostsItsSizeOnce) {
  // One attempt each, with time to spare: on a loaded machine the receiver
  // may take longer than the default time-out to read a gigabyte, and a
  // retried delivery would arrive twice.
  StartEvent({"ZV_EVENT_RATELIMIT_FREQUENCY=-1", "ZV_EVENT_WEBHOOKS_RETRYCOUNT=1", "ZV_EVENT_WEBHOOKS_TIMEOUT=280s"});
  Subscribe("big", "/big");
  // A first event warms the program's pools up.
  ASSERT_EQ(Post("warm", {"big"}, R"({"n":1})").status(), pb::PostEventReport::OK);
  ASSERT_TRUE(proc::PollUntil([&] { return receiver_.Count("/big") == 1; }, 60s));
  const pid_t pid = event_->Pid();
  const long before = StatusKb(pid, "VmRSS");
  ASSERT_GT(before, 0);

  constexpr int kTimes = 1000;
  const std::string payload = R"({"blob":")" + std::string(1 << 20, 'x') + R"("})";
  ASSERT_EQ(Post("large", std::vector<std::string>(kTimes, "big"), payload).status(), pb::PostEventReport::OK);
  long peak = before;
  ASSERT_TRUE(proc::PollUntil([&] {
    peak = std::max(peak, StatusKb(pid, "VmRSS"));
    return receiver_.Count("/big") == kTimes + 1;
  }, 300s)) << receiver_.Count("/big") << " of " << kTimes + 1 << " arrived";
  peak = std::max(peak, StatusKb(pid, "VmHWM"));
  EXPECT_LT(peak - before, 100 * 1024) << "kB of resident growth for one event of 1 MiB";
  // What the event held is given back once its deliveries ended.
  long after = 0;
  EXPECT_TRUE(proc::PollUntil([&] {
    after = StatusKb(pid, "VmRSS");
    return after - before < 20 * 1024;
  }, 60s)) << "resident " << before << " kB before, " << after << " kB after";
}

// Two events of 20,000 keys each, paced at 1,000 deliveries a second, then
// a small one: its delivery goes out beside theirs, not after them.
TEST_F(EventCostTest, AnEventWithManyKeysDoesNotHoldBackTheNext) {
  StartEvent({"ZV_EVENT_RATELIMIT_FREQUENCY=1000", "ZV_EVENT_RATELIMIT_BURSTSIZE=10",
              "ZV_EVENT_RATELIMIT_MAXKEYSPEREVENT=20000"});
  Subscribe("many", "/many");
  Subscribe("small", "/small");
  const std::vector<std::string> keys(20'000, "many");
  ASSERT_EQ(Post("first", keys, R"({"n":1})").status(), pb::PostEventReport::OK);
  ASSERT_EQ(Post("second", keys, R"({"n":2})").status(), pb::PostEventReport::OK);
  ASSERT_TRUE(proc::PollUntil([&] { return receiver_.Count("/many") > 0; }, 60s));
  ASSERT_EQ(Post("third", {"small"}, R"({"n":3})").status(), pb::PostEventReport::OK);
  ASSERT_TRUE(proc::PollUntil([&] { return receiver_.Count("/small") == 1; }, 120s));
  // Paced deliveries go out in turns between the events in progress.
  EXPECT_LT(*receiver_.FirstAt("/small"), 5000u) << receiver_.Count("/many");
}

// A delivery that finds no descriptor left fails at once, and its line in
// the log says why.
TEST_F(EventCostTest, ADeliveryWithoutADescriptorIsLoggedSo) {
  StartEvent({"ZV_EVENT_RATELIMIT_FREQUENCY=-1", "ZV_EVENT_WEBHOOKS_RETRYCOUNT=1", "ZV_EVENT_WEBHOOKS_TIMEOUT=3s"});
  SilentPort silent;
  SubscribeUrl("held", silent.Url());
  // The program keeps what it holds now and 64 descriptors more (for good:
  // raising a hard limit again may take a privilege the test lacks).
  const pid_t pid = event_->Pid();
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++open;
  const rlimit few{open + 64, open + 64};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0);
  ASSERT_EQ(Post("starved", std::vector<std::string>(200, "held"), R"({"n":1})").status(), pb::PostEventReport::OK);
  EXPECT_TRUE(proc::PollUntil([&] { return event_->Log().find("(no descriptor for a socket: Too many open files)") !=
                                           std::string::npos; }, 60s))
      << event_->Log().substr(event_->Log().size() > 4000 ? event_->Log().size() - 4000 : 0);
  EXPECT_THAT(event_->Log(), testing::HasSubstr("Handler failed: "));
}

}  // namespace
