// A burst of 10,000 events to a running zv-event program: every delivery
// arrives, none is lost. The stand-in (in this process) plays the router's
// internal entry point, the access service and the repository server; the
// receiver answers 503 now and then, which the deliveries retry.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/event/event/event.grpc.pb.h"
#include "event/application/testing/listening_ports.h"
#include "event/application/testing/node_env.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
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
constexpr int kEvents = 10'000;

// Counts the event ids that arrived; the first attempt of every 7th event
// is answered 503, which the delivery retries.
class CountingReceiver {
 public:
  CountingReceiver() {
    http::ServerOptions o;
    o.worker_threads = 16;
    o.max_queued_requests = 20'000;
    server_ = std::make_unique<http::Server>(std::move(o), [this](http::ResponseWriter& w, http::Request& r) {
      ++requests_;
      const auto body = json::parse(r.Body().ReadAll(1 << 16).value_or(""), nullptr, false);
      if (!body.is_object() || !body.contains("data") || !body["data"].contains("n")) return w.WriteHeader(400);
      const int n = body["data"]["n"].get<int>();
      {
        std::lock_guard lock(mu_);
        if (n % 7 == 0 && refused_.insert(n).second) return w.WriteHeader(503);
        ids_.insert(n);
      }
      w.WriteHeader(204);
    });
    if (!server_->Start()) throw std::runtime_error("receiver start failed");
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/burst"; }
  std::size_t Distinct() const {
    std::lock_guard lock(mu_);
    return ids_.size();
  }
  std::uint64_t Requests() const { return requests_; }

 private:
  mutable std::mutex mu_;
  std::set<int> ids_;      // GUARDED_BY(mu_)
  std::set<int> refused_;  // GUARDED_BY(mu_)
  std::atomic<std::uint64_t> requests_{0};
  std::unique_ptr<http::Server> server_;
};

TEST(EventBurst, TenThousandEventsAllDelivered) {
  // The receiver holds many connections at once.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  char tmpl[] = "/tmp/zv-event-burst-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  zv::testing::standin::Options so;
  so.join_key_hex = kJoinKey;
  auto standin = zv::testing::standin::Standin::Start(so);
  ASSERT_TRUE(standin) << standin.error().Text();
  zv::testing::standin::EventData data;
  data.domains = json::array({{{"id", "artifacts"}, {"name", "Artifacts"}, {"service", "zvdp"}, {"eventTypes", json::array()}}});
  (*standin)->SetEventData(data);

  CountingReceiver receiver;
  proc::Options o;
  o.argv = {ZV_EVENT_BINARY};
  o.env = zv::event::application::testing::NodeEnv(dir, (*standin)->Port());
  o.env.insert(o.env.end(), {"ZV_EVENT_WEBHOOKS_RETRYWAIT=200ms", "ZV_EVENT_WEBHOOKS_TIMEOUT=20s"});
  o.log_path = dir + "/out";
  std::string error;
  auto event = proc::Process::Start(std::move(o), &error);
  ASSERT_NE(event, nullptr) << error;
  ASSERT_TRUE(event->WaitForLog("service initialization completed", 120s)) << event->Log();
  auto ports = zv::event::application::testing::ListeningPorts(event->Log());
  ASSERT_TRUE(ports) << event->Log();
  const int rest_port = ports->first;
  const int grpc_port = ports->second;

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto admin = (*standin)->IssueToken(
      {{"sub", "zvac@x/users/root"}, {"scp", "applied-permissions/admin"}, {"aud", "*@*"}, {"iat", now}, {"exp", now + 600}});
  ASSERT_TRUE(admin);
  auto service = (*standin)->IssueAdminToken("zvdp@burst");
  ASSERT_TRUE(service);

  http::Client client({});
  http::Header h;
  h.Set("Authorization", "Bearer " + *admin);
  const json sub = {{"key", "burst"},
                    {"event_filter", {{"domain", "artifacts"}, {"event_types", json::array()}}},
                    {"handlers", json::array({{{"handler_type", "webhook"}, {"url", receiver.Url()}, {"secret", ""}}})}};
  auto created = client.Post(zv::Context::Background(), "http://127.0.0.1:" + std::to_string(rest_port) + "/api/v1/subscriptions",
                             "application/json", sub.dump(), h);
  ASSERT_TRUE(created && created->status == 201) << (created ? created->body : created.error().Text());

  // The burst: a few senders on one channel, each call answered at once.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials());
  std::atomic<int> next{0}, refused{0}, failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      auto stub = pb::EventResource::NewStub(channel);
      for (int n = next++; n < kEvents; n = next++) {
        grpc::ClientContext call;
        call.set_deadline(std::chrono::system_clock::now() + 30s);
        call.AddMetadata("authorization", "Bearer " + *service);
        pb::Event e;
        e.set_id("b-" + std::to_string(n));
        e.set_domain("artifacts");
        e.set_type("deployed");
        e.add_keys("burst");
        e.set_payload(json{{"n", n}}.dump());
        pb::PostEventReport report;
        auto st = stub->PostEvent(&call, e, &report);
        if (!st.ok()) ++failed;
        else if (report.status() != pb::PostEventReport::OK) ++refused;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(refused.load(), 0);

  const bool all = proc::PollUntil([&] { return receiver.Distinct() == static_cast<std::size_t>(kEvents); }, 180s);
  EXPECT_TRUE(all) << receiver.Distinct() << " of " << kEvents << " arrived after " << receiver.Requests()
                   << " requests";
  EXPECT_GE(receiver.Requests(), static_cast<std::uint64_t>(kEvents + (kEvents + 6) / 7))
      << "the refused first attempts were retried";

  ASSERT_TRUE(event->Signal(SIGINT));
  EXPECT_EQ(event->Wait(120s), 0) << event->Log();
  EXPECT_THAT(event->Log(), testing::HasSubstr("Zorvik Event stopped"));
  event.reset();
  if (!HasFailure()) fs::remove_all(dir);  // kept for its logs otherwise
}

}  // namespace
