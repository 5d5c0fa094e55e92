// Runs the zv-event program against the stand-in of the access service and
// checks what callers, the router and an operator see of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <sstream>
#include <set>
#include <vector>

#include "api/event/event/event.grpc.pb.h"
#include "event/application/testing/listening_ports.h"
#include "event/application/testing/node_env.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/testing/temp_dir.h"
#include "testing/process/log_rotation.h"
#include "testing/process/process.h"
#include "testing/standin/standin.h"

namespace {

namespace fs = std::filesystem;
namespace proc = zv::testing::process;
namespace pb = com::zorvik::event::v1::event;
using namespace std::chrono_literals;

using zv::event::application::testing::kJoinKey;

class ZvEventTest : public testing::Test {
 protected:
  // `launcher`: a command that runs before the program and then becomes it
  // (its words come first, the program's path and `args` after them).
  std::unique_ptr<proc::Process> Start(std::vector<std::string> args, std::vector<std::string> env,
                                       std::vector<std::string> launcher = {}) {
    proc::Options o;
    o.argv = std::move(launcher);
    o.argv.push_back(ZV_EVENT_BINARY);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.log_path = dir_ + "/out" + std::to_string(runs_);
    o.err_path = dir_ + "/err" + std::to_string(runs_);
    ++runs_;
    std::string error;
    auto p = proc::Process::Start(std::move(o), &error);
    EXPECT_NE(p, nullptr) << error;
    return p;
  }

  // A node: the stand-in as the router's internal entry point and the
  // access service, keys in the environment, ports chosen by the system.
  std::vector<std::string> NodeEnv() {
    if (!standin_) {
      zv::testing::standin::Options o;
      o.join_key_hex = kJoinKey;
      auto s = zv::testing::standin::Standin::Start(o);
      EXPECT_TRUE(s) << s.error().Text();
      standin_ = std::move(*s);
    }
    return zv::event::application::testing::NodeEnv(dir_, standin_->Port());
  }

  // Waits for the completion line and reads the two ports from it.
  void WaitStarted(proc::Process& p) {
    ASSERT_TRUE(p.WaitForLog("service initialization completed", 120s)) << p.Log() << p.Err();
    const std::string log = p.Log();
    auto ports = zv::event::application::testing::ListeningPorts(log);
    ASSERT_TRUE(ports) << log;
    rest_port_ = ports->first;
    grpc_port_ = ports->second;
  }

  std::string Token(const std::string& sub, const std::string& scope) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto t = standin_->IssueToken({{"sub", sub}, {"scp", scope}, {"aud", "*@*"}, {"iat", now}, {"exp", now + 600}});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : "";
  }

  zv::platform::http::ClientResponse Get(const std::string& path, const std::string& token) {
    zv::platform::http::Client c({});
    zv::platform::http::Header h;
    if (!token.empty()) h.Set("Authorization", "Bearer " + token);
    auto r = c.Get(zv::Context::Background(), "http://127.0.0.1:" + std::to_string(rest_port_) + path, h);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : zv::platform::http::ClientResponse{};
  }

  grpc::Status PostEvent(const std::string& token, pb::PostEventReport* out = nullptr) {
    auto stub = pb::EventResource::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    pb::Event e;
    e.set_id("e1");
    pb::PostEventReport report;
    auto st = stub->PostEvent(&c, e, &report);
    if (out != nullptr) *out = report;
    return st;
  }

  // Lists the services through reflection: the status and the raw answer.
  std::pair<grpc::Status, std::string> ListServices(const std::string& token) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials());
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
    const grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                           grpc::internal::RpcMethod::BIDI_STREAMING);
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(), method,
                                                                                             &c));
    const std::string list_services("\x3a\x00", 2);  // ServerReflectionRequest{list_services: ""}
    grpc::Slice slice(list_services);
    grpc::ByteBuffer req(&slice, 1);
    stream->Write(req);
    stream->WritesDone();
    std::string answer;
    grpc::ByteBuffer resp;
    while (stream->Read(&resp)) {
      std::vector<grpc::Slice> slices;
      (void)resp.Dump(&slices);
      for (const auto& s : slices) answer.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return {stream->Finish(), answer};
  }

  std::vector<std::string> RequestLog() {
    std::vector<std::string> lines;
    std::string text = proc::ReadFile(dir_ + "/var/log/event-request.log");
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }
  bool RequestLogHas(const std::string& part) {
    return proc::PollUntil([&] {
      for (const auto& l : RequestLog()) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    }, 30s);
  }

  zv::platform::testing::TempDir tmp_{"zv-event"};
  const std::string dir_ = tmp_.Path();
  int runs_ = 0;
  std::unique_ptr<zv::testing::standin::Standin> standin_;
  int rest_port_ = 0;
  int grpc_port_ = 0;
};

TEST_F(ZvEventTest, VersionOptionPrintsOneLineAndTouchesNothing) {
  for (const char* flag : {"--version", "-version", "-version=true"}) {
    auto run = Start({flag}, {});
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->Wait(), 0) << flag;
    EXPECT_EQ(run->Log(), "1.1.1 (revision: dc48eb203d, build date: 2020-09-08T18:18:58Z)\n");
    EXPECT_EQ(run->Err(), "");
  }
}

TEST_F(ZvEventTest, OptionErrorsExitTwoWithUsage) {
  for (const char* flag : {"--nope", "-h", "--version=maybe"}) {
    auto run = Start({flag}, {});
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->Wait(), 2) << flag;
    EXPECT_THAT(run->Err(), testing::HasSubstr("Show Zorvik Event version and exit")) << flag;
  }
}

TEST_F(ZvEventTest, StartUpFailuresAndTheirStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int status;
    std::string out;
  };
  auto node = NodeEnv();
  auto without = [&](const std::string& prefix) {
    std::vector<std::string> env;
    for (const auto& e : node) {
      if (!e.starts_with(prefix)) env.push_back(e);
    }
    return env;
  };
  auto with = [&](std::string extra) {
    auto env = without(extra.substr(0, extra.find('=') + 1));
    env.push_back(std::move(extra));
    return env;
  };
  const Case cases[] = {
      {"no product home", {}, 1,
       "[FATAL] Could not create service home: could not resolve Zorvik product home directory, environment "
       "variable not set: ZV_PRODUCT_HOME"},
      {"no node id", without("ZV_SHARED_NODE_ID="), 1, "[FATAL] Could not initialize configuration: "},
      {"a port that is not a number", with("ZV_EVENT_PORT=abc"), 1, "[FATAL] Could not initialize configuration: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Start({}, c.env);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->Wait(120s), c.status) << run->Log() << run->Err();
    EXPECT_THAT(run->Log(), testing::HasSubstr(c.out));
  }
  EXPECT_FALSE(fs::exists(dir_ + "/var/log/event-service.log")) << "the first failure comes before any log file";
}

TEST_F(ZvEventTest, APortInUseEndsTheStartBeforeTheJoin) {
  const proc::HeldPort held;
  ASSERT_NE(held.Port(), 0);
  auto env = NodeEnv();
  for (auto& e : env) {
    if (e.starts_with("ZV_EVENT_GRPCPORT=")) e = "ZV_EVENT_GRPCPORT=" + std::to_string(held.Port());
  }
  auto run = Start({}, env);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Wait(120s), 2) << run->Log();
  EXPECT_THAT(run->Err(), testing::HasSubstr("could not start application, failed to initialize TCP listener: "));
  EXPECT_THAT(run->Log(), testing::HasSubstr("Zorvik Event Service ID: zvev@"));
  EXPECT_TRUE(standin_->Registrations().empty());
}

// Start-up steps that fail once threads run (configuration and log writers;
// for the join, the bound listeners too): the step's message, status 2 by
// returning from main, and nothing left running that a leak or thread check
// at exit would report.
TEST_F(ZvEventTest, AFailedStepAfterThreadsStartedEndsWithTwo) {
  struct Case {
    std::string name;
    std::string join_key;  // empty: the platform's
    bool service_info_fails;
    std::string err;       // on standard error
    std::string log;       // in the console log
  };
  const Case cases[] = {
      {"a refused join", "ffeeddccbbaa99887766554433221100", false,
       "could not start application, failed to join Access service: ", "Zorvik Event stopped"},
      {"no service info", "", true, "", "Could not get service info to generate event service id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = NodeEnv();
    for (auto& e : env) {
      if (!c.join_key.empty() && e.starts_with("ZV_SHARED_SECURITY_JOINKEY=")) e = "ZV_SHARED_SECURITY_JOINKEY=" + c.join_key;
    }
    env.push_back("ZV_EVENT_ACCESSCLIENT_JOINTIMEOUT=3s");
    standin_->ClearScripts();
    if (c.service_info_fails) standin_->Script("GET", "/api/v1/system/service", {.status = 500, .body = "", .content_type = "application/json", .delay = {}, .times = 0});
    auto run = Start({}, env);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->Wait(120s), 2) << run->Log() << run->Err();
    EXPECT_THAT(run->Err(), testing::HasSubstr(c.err));
    EXPECT_THAT(run->Err(), testing::Not(testing::HasSubstr("Sanitizer")));
    EXPECT_THAT(run->Log(), testing::HasSubstr(c.log));
  }
  EXPECT_TRUE(standin_->Registrations().empty());
}

TEST_F(ZvEventTest, JoinsServesAndStopsOnSigint) {
  auto run = Start({}, NodeEnv());
  ASSERT_NE(run, nullptr);
  WaitStarted(*run);
  EXPECT_THAT(run->Log(), testing::HasSubstr("[INFO ] Zorvik Event (zvev) service initialization started. Version: 1.1.1"));

  // The join and the registration the router got, with this build's version.
  const auto joins = standin_->Joins();
  ASSERT_FALSE(joins.empty());
  EXPECT_THAT(joins.back().user_agent, testing::EndsWith(" Zorvik Event/1.1.1 dc48eb203d"));
  const std::string instance = standin_->AccessServiceId().substr(standin_->AccessServiceId().find('@') + 1);
  auto regs = standin_->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  const auto& reg = regs[0];
  EXPECT_EQ(reg.service_id(), "zvev@" + instance);
  EXPECT_EQ(reg.node_id(), "node-1");
  ASSERT_EQ(reg.endpoints_size(), 2);
  EXPECT_EQ(reg.endpoints(0).port(), rest_port_);
  EXPECT_EQ(reg.endpoints(0).protocol(), 1);
  EXPECT_EQ(reg.endpoints(0).paths(0).match(), "/event/(.*)");
  EXPECT_EQ(reg.endpoints(0).paths(0).replace(), "/$1");
  EXPECT_EQ(reg.endpoints(1).port(), grpc_port_);
  EXPECT_EQ(reg.endpoints(1).protocol(), 2);
  EXPECT_EQ(reg.endpoints(1).paths(0).match(), "/com\\.zorvik\\.event\\..*");
  EXPECT_EQ(reg.endpoints(1).paths(0).replace(), "");
  EXPECT_EQ(reg.health_check_endpoint().port(), rest_port_);
  EXPECT_EQ(reg.health_check_endpoint().path(), "/api/v1/system/ping");

  // The router's health check and the service id answer without a token.
  auto ping = Get("/api/v1/system/ping", "");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "OK");
  EXPECT_EQ(Get("/api/v1/system/service_id", "").body, "zvev@" + instance);

  // The metrics route and its guards.
  struct Case {
    std::string name;
    std::string token;
    int status;
    std::string user;
  };
  const Case cases[] = {
      {"administrator", Token("zvac@x/users/root", "applied-permissions/admin"), 200, "root"},
      {"user", Token("zvac@x/users/alice", "applied-permissions/user"), 403, "alice"},
      {"no token", "", 401, "anonymous"},
      {"bad token", "not-a-token", 401, "anonymous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get("/api/v1/metrics", c.token);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "") << "metrics are off by default";
    } else {
      EXPECT_EQ(r.body, "{\"errors\":[{\"message\":\"Bearer authentication is required\",\"status\":" +
                            std::to_string(c.status) + "}]}");
    }
    EXPECT_EQ(r.headers.Get("Server"), "Zorvik Event/1.1.1 (revision: dc48eb203d, build date: 2020-09-08T18:18:58Z)");
    EXPECT_EQ(r.headers.Get("X-Zorvik-Service-Id"), "zvev@" + instance);
    EXPECT_TRUE(RequestLogHas("|127.0.0.1|" + c.user + "|GET|/api/v1/metrics|" + std::to_string(c.status) + "|"))
        << c.name;
  }

  // Posting events: a token is needed (UNAUTHENTICATED without one), and a
  // user's is not enough (PERMISSION_DENIED).
  auto st = PostEvent("");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "Bearer authentication is required");
  st = PostEvent(Token("zvac@x/users/alice", "applied-permissions/user"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // An event without a domain is answered, and refused in the report.
  pb::PostEventReport report;
  st = PostEvent(Token("zvdp@inst-1", "applied-permissions/admin"), &report);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::OK) << st.error_message();
  EXPECT_EQ(report.eventid(), "e1");
  EXPECT_EQ(report.status(), pb::PostEventReport::FAILURE);
  EXPECT_TRUE(RequestLogHas("|zvdp@inst-1|--UNA|/com.zorvik.event.v1.event.EventResource/PostEvent|0|"));
  int posts = 0;
  for (const auto& l : RequestLog()) posts += l.find("EventResource/PostEvent") != std::string::npos;
  EXPECT_EQ(posts, 1) << "refused calls are not logged";

  // Reflection is off by default.
  EXPECT_EQ(ListServices(Token("zvdp@inst-1", "applied-permissions/admin")).first.error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  ASSERT_TRUE(run->Signal(SIGINT));
  EXPECT_EQ(run->Wait(120s), 0) << run->Log();
  EXPECT_THAT(run->Log(), testing::HasSubstr("Received OS signal: interrupt"));
  EXPECT_THAT(run->Log(), testing::HasSubstr("Zorvik Event stopped"));
}

// With metrics on, the real program reports the objects it holds: the
// counting operator new is linked in (a program without it reads 0).
TEST_F(ZvEventTest, MetricsCountTheHeapObjectsItHolds) {
  auto env = NodeEnv();
  env.push_back("ZV_EVENT_METRICS_ENABLED=true");
  auto run = Start({}, env);
  ASSERT_NE(run, nullptr);
  ASSERT_NO_FATAL_FAILURE(WaitStarted(*run));
  const std::string admin = Token("zvac@x/users/root", "applied-permissions/admin");
  const std::string name = "\nrt_memstats_heap_objects_total ";
  std::string body;
  EXPECT_TRUE(proc::PollUntil([&] {
    auto r = Get("/api/v1/metrics", admin);
    body = r.body;
    return r.status == 200 && body.find(name) != std::string::npos;
  }, 30s)) << body;
  const auto at = body.find(name);
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stod(body.substr(at + name.size())), 1000) << body.substr(at, 60);
  EXPECT_EQ(run->Stop(SIGTERM, 120s), 0) << run->Log();
}

// A header value that is not UTF-8 is quoted in a 400 like any other: the
// error body is written whatever bytes its message holds.
TEST_F(ZvEventTest, AServiceIdThatIsNotUtf8IsRefusedWith400) {
  auto run = Start({}, NodeEnv());
  ASSERT_NE(run, nullptr);
  WaitStarted(*run);
  zv::platform::http::testing::RawConn conn(rest_port_);
  conn.Send("PUT /api/v1/system/support/bundle/b1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Authorization: Bearer " + Token("zvac@x/users/root", "applied-permissions/admin") + "\r\n"
            "X-Zorvik-Service-Id: zvdp@\xff\r\nX-Zorvik-Node-Id: node-1\r\nContent-Length: 0\r\n\r\n");
  const std::string answer = conn.ReadResponse(30s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_THAT(answer, testing::EndsWith(
                          "{\"errors\":[{\"message\":\"failed to parse the service id: zvdp@\xef\xbf\xbd\","
                          "\"status\":400}]}"));
  ASSERT_TRUE(run->Signal(SIGINT));
  EXPECT_EQ(run->Wait(120s), 0);
  EXPECT_THAT(run->Log(), testing::Not(testing::HasSubstr("[PANIC]")));
}

// The soft and hard limits of open descriptors of a running process, from
// /proc (its "Max open files" line), or nothing.
std::optional<std::pair<std::string, std::string>> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(std::string_view("Max open files").size()));
    std::pair<std::string, std::string> soft_hard;
    if (words >> soft_hard.first >> soft_hard.second) return soft_hard;
  }
  return std::nullopt;
}

// Started with a low soft limit of open descriptors, the program runs with
// the hard one: thousands of pending deliveries are not refused sockets.
TEST_F(ZvEventTest, RaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GT(lim.rlim_max, rlim_t{256}) << "a hard limit this low leaves the test nothing to show";
  // The shell lowers its soft limit and becomes the program, which inherits it.
  auto run = Start({}, NodeEnv(), {"/bin/sh", "-c", "ulimit -S -n 256 && exec \"$0\" \"$@\""});
  ASSERT_NE(run, nullptr);
  WaitStarted(*run);
  const auto limits = OpenFileLimits(run->Pid());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->first, std::to_string(lim.rlim_max)) << "soft limit";
  EXPECT_EQ(limits->second, std::to_string(lim.rlim_max)) << "hard limit";
  EXPECT_EQ(run->Stop(SIGINT, 120s), 0) << run->Log();
}

TEST_F(ZvEventTest, ReflectionIsGuardedWhenSwitchedOn) {
  auto env = NodeEnv();
  env.push_back("ZV_EVENT_REFLECTION_ENABLED=true");
  auto run = Start({}, env);
  ASSERT_NE(run, nullptr);
  WaitStarted(*run);
  auto [refused, none] = ListServices("");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  auto [ok, answer] = ListServices(Token("zvdp@inst-1", "applied-permissions/user"));
  EXPECT_TRUE(ok.ok()) << ok.error_message();
  EXPECT_THAT(answer, testing::HasSubstr("com.zorvik.event.v1.event.EventResource"));
  EXPECT_TRUE(RequestLogHas("|--CST|/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo|0|"));
  EXPECT_EQ(run->Stop(SIGINT, 120s), 0) << run->Log();
}

// A webhook receiver that holds every delivery until released (or for a
// minute), counting those it holds.
class HoldingReceiver {
 public:
  HoldingReceiver() {
    zv::platform::http::ServerOptions o;
    o.worker_threads = 32;
    server_ = std::make_unique<zv::platform::http::Server>(
        std::move(o), [this](zv::platform::http::ResponseWriter& w, zv::platform::http::Request&) {
          std::unique_lock lock(mu_);
          ++held_;
          cv_.notify_all();
          cv_.wait_for(lock, 60s, [this] { return released_; });
          lock.unlock();
          w.WriteHeader(204);
        });
    EXPECT_TRUE(server_->Start());
  }
  ~HoldingReceiver() {
    Release();
    (void)server_->Stop(5s);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/hook"; }
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return held_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;           // GUARDED_BY(mu_)
  bool released_ = false;  // GUARDED_BY(mu_)
  std::unique_ptr<zv::platform::http::Server> server_;
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// SIGTERM, what a service manager sends, stops zv-event as SIGINT does,
// with deliveries in flight: exit status 0, the stop's lines, and each
// delivery in flight ended and logged as failed (none left unsaid).
TEST_F(ZvEventTest, SigtermStopsAsSigintDoesWithDeliveriesInFlight) {
  constexpr int kInFlight = 20;
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string name = sig == SIGINT ? "interrupt" : "terminated";
    SCOPED_TRACE(name);
    fs::remove_all(dir_ + "/var/log");
    HoldingReceiver receiver;
    auto env = NodeEnv();
    env.insert(env.end(), {"ZV_EVENT_WEBHOOKS_TIMEOUT=120s", "ZV_EVENT_WEBHOOKS_RETRYWAIT=200ms"});
    auto run = Start({}, env);
    ASSERT_NE(run, nullptr);
    ASSERT_NO_FATAL_FAILURE(WaitStarted(*run));

    const nlohmann::ordered_json sub = {
        {"key", "inflight-" + name},
        {"event_filter", {{"domain", "artifacts"}, {"event_types", nlohmann::ordered_json::array()}}},
        {"handlers", nlohmann::ordered_json::array({{{"handler_type", "webhook"}, {"url", receiver.Url()}, {"secret", ""}}})}};
    zv::platform::http::Client client({});
    zv::platform::http::Header h;
    h.Set("Authorization", "Bearer " + Token("zvac@x/users/root", "applied-permissions/admin"));
    auto created = client.Post(zv::Context::Background(),
                               "http://127.0.0.1:" + std::to_string(rest_port_) + "/api/v1/subscriptions",
                               "application/json", sub.dump(), h);
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : created.error().Text());

    auto stub = pb::EventResource::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials()));
    const std::string service = Token("zvdp@inst-1", "applied-permissions/admin");
    for (int i = 0; i < kInFlight; ++i) {
      grpc::ClientContext call;
      call.set_deadline(std::chrono::system_clock::now() + 30s);
      call.AddMetadata("authorization", "Bearer " + service);
      pb::Event e;
      e.set_id("f-" + std::to_string(i));
      e.set_domain("artifacts");
      e.set_type("deployed");
      e.add_keys("inflight-" + name);
      e.set_payload("{}");
      pb::PostEventReport report;
      ASSERT_TRUE(stub->PostEvent(&call, e, &report).ok());
      ASSERT_EQ(report.status(), pb::PostEventReport::OK);
    }
    ASSERT_TRUE(receiver.WaitHolding(kInFlight));

    EXPECT_EQ(run->Stop(sig, 120s), 0) << run->Log();
    receiver.Release();
    EXPECT_THAT(run->Log(), testing::HasSubstr("Received OS signal: " + name));
    EXPECT_THAT(run->Log(), testing::HasSubstr("Zorvik Event stopped"));
    const std::string log = proc::ReadFile(dir_ + "/var/log/event-service.log");
    EXPECT_EQ(Count(log, "Handler failed: "), static_cast<std::size_t>(kInFlight)) << log;
  }
}

// A stop signal during start-up (here: waiting for the master key) ends the
// program at once, as if it had no handler.
TEST_F(ZvEventTest, AStopSignalDuringStartUpEndsItAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto env = NodeEnv();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("ZV_SHARED_SECURITY_MASTERKEY="); });
    auto run = Start({}, env);
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(run->WaitForLog("Master key is missing", 60s)) << run->Log();
    EXPECT_EQ(run->Stop(sig, 60s), 128 + sig);
    EXPECT_THAT(run->Log(), testing::Not(testing::HasSubstr("Zorvik Event stopped")));
  }
}

}  // namespace

TEST_F(ZvEventTest, FillsItsCachesFromTheRepositoryServerAndServesTheDomains) {
  auto env = NodeEnv();
  zv::testing::standin::EventData data;
  data.domains = nlohmann::ordered_json::array(
      {{{"id", "artifacts"}, {"name", "Artifacts"}, {"service", "zvdp"}, {"eventTypes", nlohmann::ordered_json::array()}}});
  data.proxies = nlohmann::ordered_json::array({{{"key", "p1"}, {"host", "::1"}, {"port", 3128}, {"services", {"zvdp"}}}});
  standin_->SetEventData(data);
  auto run = Start({}, env);
  ASSERT_NE(run, nullptr);
  WaitStarted(*run);
  const auto admin = Token("zvac@x/users/root", "applied-permissions/admin");
  std::string body;
  ASSERT_TRUE(proc::PollUntil([&] {
    auto r = Get("/api/v1/domains", admin);
    body = r.body;
    return r.status == 200;
  }, 60s)) << body;
  EXPECT_EQ(body, "[{\"id\":\"artifacts\",\"name\":\"Artifacts\",\"service\":\"zvdp\"}]");
  EXPECT_EQ(Get("/api/v1/domains", Token("zvac@x/users/alice", "applied-permissions/user")).status, 403);

  // Each cache asked once, with the service's identity, the start-up trace
  // and one token.
  ASSERT_TRUE(proc::PollUntil([&] { return standin_->EventCalls().size() >= 3; }, 60s));
  const std::string instance = standin_->AccessServiceId().substr(standin_->AccessServiceId().find('@') + 1);
  std::set<std::string> paths;
  for (const auto& c : standin_->EventCalls()) {
    paths.insert(c.path);
    EXPECT_EQ(c.service_id, "zvev@" + instance);
    EXPECT_EQ(c.node_id, "node-1");
    EXPECT_FALSE(c.trace.empty());
    EXPECT_EQ(c.bearer_id, standin_->EventCalls().front().bearer_id);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/depotrix/api/system/configuration/platform/proxies",
                                          "/depotrix/api/events/domains",
                                          "/depotrix/api/system/configuration/platform/baseUrl"}));

  // The refresh routines wait five minutes; the stop does not.
  ASSERT_TRUE(run->Signal(SIGINT));
  EXPECT_EQ(run->Wait(60s), 0) << run->Log();
}

// logrotate's rename rotation under load: while clients ask, both logs are
// renamed and SIGHUP sent, twice. The service goes on, each log goes on in a
// new file, and every request has its one line across the request logs.
TEST_F(ZvEventTest, HangupAfterRenameUnderLoadReopensTheLogsLosingNoLine) {
  auto run = Start({}, NodeEnv());
  ASSERT_NE(run, nullptr);
  WaitStarted(*run);
  const std::string log = dir_ + "/var/log/event-service.log";
  const std::string requests = dir_ + "/var/log/event-request.log";
  const std::string asked = "|GET|/api/v1/system/service_id|200|";  // no health check asks it
  ASSERT_EQ(Get("/api/v1/system/service_id", "").status, 200);
  ASSERT_TRUE(RequestLogHas(asked));
  proc::RenameRotation rotation{.logs = {requests, log}, .report_log = log, .per_client = 150};
  EXPECT_EQ(proc::RotateUnderLoad(*run, rotation, [&] { return Get("/api/v1/system/service_id", "").status == 200; }),
            "") << run->Log();
  EXPECT_THAT(proc::ReadFile(log + ".1"), testing::HasSubstr("service initialization completed"));
  const std::vector<std::string> files = {requests + ".1", requests + ".2", requests};
  const int want = 1 + rotation.clients * rotation.per_client;
  EXPECT_TRUE(proc::PollUntil([&] { return proc::CountLines(files, asked) >= want; }));
  EXPECT_EQ(proc::CountLines(files, asked), want);
  for (const auto& f : files) EXPECT_GT(proc::CountLines({f}, asked), 0) << f;
  EXPECT_TRUE(run->Running());
  EXPECT_EQ(run->Stop(SIGINT, 120s), 0) << run->Log();
}
