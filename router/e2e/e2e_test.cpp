// A whole node: the stand-in of the access service and repository server,
// zv-router on a fresh home and a small echo service that registers with it.
// Checks what a service and a user see of the router from outside.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/event/event/event.grpc.pb.h"
#include "api/router/registry/registry.h"
#include "platform/http/client/client.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/testing/refused_port.h"
#include "platform/testing/silent_listener.h"
#include "testing/process/log_rotation.h"
#include "testing/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace reg = ::zv::api::router::registry;
using nlohmann::json;

const std::string kJoinKey = "000102030405060708090a0b0c0d0e0f";
const std::string kMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kNodeId = "e2e-node";

namespace proc = zv::testing::process;
using proc::FreePort;
using proc::ReadFile;

bool PollUntil(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return proc::PollUntil(cond, limit);
}

// A health probe sent to it lasts its whole time-out.
using BlackHole = zv::platform::testing::SilentListener;

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string echo_name;
};

class RouterEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    std::ofstream(dir_ + "/join.key") << kJoinKey << "\n";
    group_ = std::make_unique<proc::Group>(dir_);
    for (int* p : {&access_port_, &repository_port_, &external_port_, &internal_port_, &api_port_, &grpc_port_,
                   &echo_port_, &far_port_}) {
      *p = FreePort();
    }
  }
  void TearDown() override {
    if (group_) {
      group_->StopAll();
      if (HasFailure()) std::cerr << group_->Logs();
      group_.reset();
    }
    fs::remove_all(dir_);
  }

  // Throws when the program cannot start: gtest reports it as the test's failure.
  proc::Process& Spawn(const std::string& name, std::vector<std::string> argv, std::vector<std::string> env) {
    return group_->Spawn(name, std::move(argv), std::move(env));
  }
  // SIGINT and wait; the exit status (128+signal when killed).
  static int Stop(proc::Process& p) { return p.Stop(SIGINT).value_or(-1); }

  void StartStandin() {
    Spawn("standin",
          {ZV_STANDIN_BINARY, "--join-key-file", dir_ + "/join.key", "--host", "127.0.0.1", "--access-port",
           std::to_string(access_port_), "--repository-port", std::to_string(repository_port_), "--control",
           "--admin-password-file", dir_ + "/admin.password", "--register-router",
           "localhost:" + std::to_string(internal_port_), "--node-id", kNodeId},
          {});
    ASSERT_TRUE(PollUntil([&] { return Get(access_port_, "/access/api/v1/system/ping").status == 200; }));
  }
  void StartEcho(const std::string& name, int port) {
    Spawn(name, {ZV_ECHO_BINARY, std::to_string(port), name}, {});
    ASSERT_TRUE(PollUntil([&] { return Get(port, "/").status == 200; }));
  }
  // `extra`: further settings, as "ZV_..." environment entries.
  proc::Process& StartRouter(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {
        "ZV_PRODUCT_HOME=" + home_, "ZV_SHARED_NODE_IP=127.0.0.1", "ZV_SHARED_NODE_ID=" + kNodeId,
        "ZV_SHARED_ZORVIKURL=http://127.0.0.1:" + std::to_string(access_port_),
        "ZV_SHARED_SECURITY_MASTERKEY=" + kMasterKey, "ZV_SHARED_SECURITY_JOINKEY=" + kJoinKey,
        "ZV_ROUTER_SERVICEREGISTRY_SKIPJOINCONNECTIVITYTEST=true",
        "ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT=" + std::to_string(external_port_),
        "ZV_ROUTER_ENTRYPOINTS_INTERNALPORT=" + std::to_string(internal_port_),
        "ZV_ROUTER_ENTRYPOINTS_GANTRYAPIPORT=" + std::to_string(api_port_),
        "ZV_ROUTER_ENTRYPOINTS_GRPCPORT=" + std::to_string(grpc_port_),
        "ZV_ROUTER_TOPOLOGY_LOCAL_REQUIREDSERVICETYPES=zvecho",
        "ZV_ROUTER_TOPOLOGY_LOCAL_HEALTHCHECK_INTERVAL=300ms",
        "ZV_ROUTER_TOPOLOGY_EXTERNAL_REFRESH_INTERVAL=300ms"};
    env.insert(env.end(), extra.begin(), extra.end());
    proc::Process& router = Spawn("router", {ZV_ROUTER_BINARY}, std::move(env));
    EXPECT_TRUE(PollUntil([&] {
      return Get(external_port_, "/router/api/v1/system/ping").status == 200;
    })) << router.Log();
    return router;
  }

  Answer Get(int port, const std::string& path, zv::platform::http::Header headers = {}) {
    zv::platform::http::ClientOptions opts;
    opts.timeout = std::chrono::seconds(10);
    opts.keep_alive = false;
    zv::platform::http::Client client(opts);
    auto res = client.Get(zv::Context::Background(), "http://127.0.0.1:" + std::to_string(port) + path,
                          std::move(headers));
    if (!res) return {};
    return {res->status, res->body, res->headers.Get("X-Echo-Name")};
  }

  // Through the internal entry point, as a node's services register.
  grpc::Status Register(const reg::RegisterServiceRequest& req) {
    auto stub = reg::NewServiceResourceClient(
        grpc::CreateChannel("localhost:" + std::to_string(internal_port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    reg::RegisterServiceResponse resp;
    return stub->RegisterService(&call, req, &resp);
  }

  grpc::Status Unregister(const std::string& service_id) {
    auto stub = reg::NewServiceResourceClient(
        grpc::CreateChannel("localhost:" + std::to_string(internal_port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    reg::UnregisterServiceRequest req;
    req.set_service_id(service_id);
    req.set_node_id(kNodeId);
    reg::UnregisterServiceResponse resp;
    return stub->UnregisterService(&call, req, &resp);
  }

  reg::RegisterServiceRequest EchoRegistration(const std::string& match, const std::string& replace) {
    reg::RegisterServiceRequest req;
    req.set_service_id("zvecho@e2e1");
    req.set_node_id(kNodeId);
    auto* ep = req.add_endpoints();
    ep->set_port(echo_port_);
    ep->set_protocol(reg::HTTP1);
    auto* p = ep->add_paths();
    p->set_match(match);
    p->set_replace(replace);
    req.mutable_health_check_endpoint()->set_port(echo_port_);
    req.mutable_health_check_endpoint()->set_path("/ping");
    return req;
  }

  // Has the stand-in serve `topology` as the platform topology.
  void ScriptTopology(const json& topology) {
    zv::platform::http::Client client({});
    auto res = client.Post(zv::Context::Background(),
                           "http://127.0.0.1:" + std::to_string(access_port_) + "/_standin/script", "application/json",
                           json{{"method", "GET"},
                                {"path", "/api/v1/topology"},
                                {"status", 200},
                                {"body", topology.dump()},
                                {"times", 1000000}}
                               .dump());
    ASSERT_TRUE(res && res->status == 200);
  }

  // Has the stand-in serve a topology in which node "far-node" runs a
  // service on `far_port_` under "/far/".
  void ScriptRemoteNode() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json topology = {{"services",
                      {{{"serviceId", "zvecho@far1"},
                        {"nodeId", "far-node"},
                        {"ip", "127.0.0.1"},
                        {"state", "HEALTHY"},
                        {"lastHeartbeat", std::to_string(now)},
                        {"endpoints", {{{"port", far_port_}, {"paths", {"/far/.*"}}}}}}}}};
    ScriptTopology(topology);
  }

  json Received() {
    zv::platform::http::Client client({});
    auto res = client.Get(zv::Context::Background(),
                          "http://127.0.0.1:" + std::to_string(access_port_) + "/_standin/received");
    if (!res || res->status != 200) return json::object();
    return json::parse(res->body, nullptr, false);
  }

  std::string dir_, home_;
  std::unique_ptr<proc::Group> group_;
  int access_port_ = 0, repository_port_ = 0, external_port_ = 0, internal_port_ = 0, api_port_ = 0,
      grpc_port_ = 0, echo_port_ = 0, far_port_ = 0;
};

TEST_F(RouterEndToEnd, RegisteredServiceIsRoutedAndSurvivesRestart) {
  ASSERT_NO_FATAL_FAILURE(StartStandin());
  ASSERT_NO_FATAL_FAILURE(StartEcho("echo", echo_port_));
  ASSERT_NO_FATAL_FAILURE(StartEcho("far", far_port_));
  proc::Process* router = &StartRouter();
  ASSERT_FALSE(HasFailure());

  // The required service type is missing (from the first check cycle on):
  // only ping and health are served outside.
  EXPECT_TRUE(PollUntil([&] { return Get(external_port_, "/echo/hello").status == 503; }));
  EXPECT_EQ(Get(external_port_, "/router/api/v1/system/ping").status, 200);
  auto health = Get(external_port_, "/router/api/v1/system/health");
  EXPECT_TRUE(json::accept(health.body)) << health.status << " " << health.body;

  // Refused registrations: nothing of them may reach a route file.
  struct Refused {
    const char* what;
    std::function<void(reg::RegisterServiceRequest&)> change;
  };
  const Refused refused[] = {
      {"another node", [](auto& r) { r.set_node_id("other-node"); }},
      {"router path", [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/router/api/(.*)"); }},
      {"router gRPC path",
       [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/com\\.zorvik\\.router\\..*"); }},
      {"real regex", [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/(a|b)/.*"); }},
      {"comma", [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/a,/b/.*"); }},
      {"quote and newline",
       [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/a\"\n[frontends.x]\n/.*"); }},
      {"bad service id", [](auto& r) { r.set_service_id("zvecho@../../x"); }},
      {"port out of range", [](auto& r) { r.mutable_endpoints(0)->set_port(70000); }},
      {"the router's own external entry point",
       [this](auto& r) { r.mutable_endpoints(0)->set_port(external_port_); }},
      {"the router's own internal entry point",
       [this](auto& r) { r.mutable_endpoints(0)->set_port(internal_port_); }},
      {"exact path without leading slash", [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("echo"); }},
      // The refusal names the value cut short, so it still fits an answer.
      {"1 MB matcher",
       [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/" + std::string(1 << 20, 'a') + ",/.*"); }},
  };
  for (const auto& c : refused) {
    auto req = EchoRegistration("/echo/(.*)", "/api/$1");
    c.change(req);
    const auto st = Register(req);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.what << ": " << st.error_message();
  }

  const auto st = Register(EchoRegistration("/echo/(.*)", "/api/$1"));
  ASSERT_TRUE(st.ok()) << st.error_message();

  // Two ids that map to one route name: the second is refused, the first
  // keeps its routes.
  auto first = EchoRegistration("/first/(.*)", "/$1");
  first.set_service_id("zvx_a@b");
  auto clash = EchoRegistration("/clash/(.*)", "/$1");
  clash.set_service_id("zvx@a_b");
  EXPECT_TRUE(Register(first).ok());
  EXPECT_EQ(Register(clash).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // Both entry points reach the service with the rewritten path.
  for (int port : {internal_port_, external_port_}) {
    Answer a;
    EXPECT_TRUE(PollUntil([&] {
      a = Get(port, "/echo/hello");
      return a.status == 200;
    })) << port << ": " << a.status << " " << a.body;
    EXPECT_EQ(a.body, "/api/hello");
    EXPECT_EQ(a.echo_name, "echo");
  }

  // Pinning by node, once the platform topology (fed by the heartbeats that
  // go through the internal entry point) lists the service: this node is
  // served, an unknown node is not.
  EXPECT_TRUE(PollUntil([&] {
    return Get(external_port_, "/echo/hello", {{"X-Zorvik-Route-To", "nowhere-node"}}).status == 503;
  }));
  EXPECT_EQ(Get(external_port_, "/echo/hello", {{"X-Zorvik-Route-To", kNodeId}}).body, "/api/hello");
  EXPECT_EQ(Get(internal_port_, "/first/x").body, "/x");
  EXPECT_EQ(Get(internal_port_, "/clash/x").status, 404);

  // A remote node of the platform topology gets routes.
  ASSERT_NO_FATAL_FAILURE(ScriptRemoteNode());
  Answer far;
  EXPECT_TRUE(PollUntil([&] {
    far = Get(external_port_, "/far/x", {{"X-Zorvik-Route-To", "far-node"}});
    return far.status == 200;
  })) << far.status << " " << far.body;
  EXPECT_EQ(far.body, "/far/x");
  EXPECT_EQ(far.echo_name, "far");

  // SIGUSR1 is only noted: the router goes on serving and keeps its log.
  ASSERT_TRUE(router->Signal(SIGUSR1));
  EXPECT_TRUE(router->WaitForLog("Received OS signal: user defined signal 1")) << router->Log();
  EXPECT_EQ(Get(external_port_, "/echo/after-usr1").body, "/api/after-usr1");
  EXPECT_TRUE(router->Running());

  // SIGINT: the last heartbeat says every local service is shutting down,
  // then the router stops.
  EXPECT_EQ(Stop(*router), 0);
  const std::string out = router->Log();
  EXPECT_THAT(out, testing::HasSubstr("Zorvik Router stopped"));
  const json received = Received();
  bool shutting_down = false;
  for (const auto& hb : received.value("heartbeats", json::array())) {
    for (const auto& s : hb.value("services", json::array())) {
      if (s.value("serviceId", "") == "zvecho@e2e1" && s.value("state", "") == "SHUTTING_DOWN") shutting_down = true;
    }
  }
  EXPECT_TRUE(shutting_down) << received.dump();

  // The registration is restored at start, without registering again.
  StartRouter();
  Answer again;
  EXPECT_TRUE(PollUntil([&] {
    again = Get(external_port_, "/echo/again");
    return again.status == 200;
  })) << again.status << " " << again.body;
  EXPECT_EQ(again.body, "/api/again");
}

// Whether a TCP connection to 127.0.0.1:`port` is taken.
bool Connects(int port) {
  try {
    zv::platform::http::testing::RawConn conn(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// SIGTERM, what a service manager sends, stops the router as SIGINT does: a
// request in flight through it is still answered while no new connection
// is taken, the last heartbeat says the local service is shutting down, the
// stop is logged and the status is 0.
TEST_F(RouterEndToEnd, SigtermStopsInOrderWithARequestInFlight) {
  ASSERT_NO_FATAL_FAILURE(StartStandin());
  proc::Process& echo = Spawn("echo", {ZV_ECHO_BINARY, std::to_string(echo_port_), "echo"}, {});
  ASSERT_TRUE(PollUntil([&] { return Get(echo_port_, "/").status == 200; }));
  proc::Process& router = StartRouter();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(Register(EchoRegistration("/echo/(.*)", "/api/$1")).ok());
  ASSERT_TRUE(PollUntil([&] { return Get(external_port_, "/echo/x").status == 200; }));

  zv::platform::http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(90);
  opts.keep_alive = false;
  zv::platform::http::Client client(opts);
  zv::Result<zv::platform::http::ClientResponse> held = zv::Fail(zv::Error("not answered"));
  std::thread caller([&] {
    held = client.Get(zv::Context::Background(), "http://127.0.0.1:" + std::to_string(external_port_) + "/echo/hold");
  });
  const bool holding = echo.WaitForLog("holding /api/hold");
  EXPECT_TRUE(holding) << echo.Log();
  ASSERT_TRUE(router.Signal(SIGTERM));
  // The engine's entry points close while the request is still held.
  EXPECT_TRUE(PollUntil([&] { return !Connects(external_port_); }, std::chrono::seconds(60))) << router.Log();
  EXPECT_TRUE(router.Running());
  EXPECT_EQ(Get(echo_port_, "/release").status, 200);
  caller.join();
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(held->status, 200);
  EXPECT_EQ(held->body, "/api/hold");

  EXPECT_EQ(router.Wait(), 0) << router.Log();
  const std::string out = router.Log();
  const auto received = out.find("Received OS signal: terminated");
  const auto shutting = out.find("Shutting down");
  const auto stopped = out.find("Zorvik Router stopped");
  ASSERT_NE(received, std::string::npos) << out;
  EXPECT_LT(received, shutting);
  EXPECT_LT(shutting, stopped);
  EXPECT_NE(stopped, std::string::npos) << out;
  bool shutting_down = false;
  for (const auto& hb : Received().value("heartbeats", json::array())) {
    for (const auto& svc : hb.value("services", json::array())) {
      if (svc.value("serviceId", "") == "zvecho@e2e1" && svc.value("state", "") == "SHUTTING_DOWN") shutting_down = true;
    }
  }
  EXPECT_TRUE(shutting_down);
}

// A service unregistered and registered again while a heartbeat cycle runs
// (slowed to the 5 s probe time-out by a health check that never answers)
// stays registered: in the health answer, in the heartbeats and routed.
TEST_F(RouterEndToEnd, ReRegistrationDuringASlowHeartbeatCycleKeepsTheService) {
  ASSERT_NO_FATAL_FAILURE(StartStandin());
  ASSERT_NO_FATAL_FAILURE(StartEcho("echo", echo_port_));
  StartRouter();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(Register(EchoRegistration("/echo/(.*)", "/api/$1")).ok());

  BlackHole hole;
  auto slow = EchoRegistration("/slow/(.*)", "/$1");
  slow.set_service_id("zvslow@1");
  slow.mutable_health_check_endpoint()->set_port(hole.Port());
  ASSERT_TRUE(Register(slow).ok());
  ASSERT_TRUE(hole.Accept()) << "no probe of the slow service";
  // The cycle now waits for the probe's time-out.
  ASSERT_TRUE(Unregister("zvslow@1").ok());
  ASSERT_TRUE(Register(slow).ok());
  // The next cycle probes it again, the one after shows the first ended.
  ASSERT_TRUE(hole.Accept()) << "the service was dropped after the cycle";
  ASSERT_TRUE(hole.Accept()) << "no later cycle";

  EXPECT_EQ(Get(internal_port_, "/slow/x").body, "/x");
  const auto health = Get(external_port_, "/router/api/v1/system/health");
  EXPECT_THAT(health.body, testing::HasSubstr("\"zvslow@1\"")) << health.body;
  const json received = Received();
  const auto heartbeats = received.value("heartbeats", json::array());
  ASSERT_FALSE(heartbeats.empty());
  std::string last_state;
  for (const auto& s : heartbeats.back().value("services", json::array())) {
    if (s.value("serviceId", "") == "zvslow@1") last_state = s.value("state", "");
  }
  EXPECT_FALSE(last_state.empty()) << heartbeats.back().dump();
  EXPECT_NE(last_state, "SHUTTING_DOWN");
}

// The routing rules answer reads the engine in process: many at once all
// answer, none waits on a worker that another one holds.
TEST_F(RouterEndToEnd, ConcurrentRoutingRulesCallsAllAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartStandin());
  ASSERT_NO_FATAL_FAILURE(StartEcho("echo", echo_port_));
  StartRouter();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(Register(EchoRegistration("/echo/(.*)", "/api/$1")).ok());
  ASSERT_TRUE(PollUntil([&] { return Get(internal_port_, "/echo/x").status == 200; }));

  constexpr int kCalls = 16;
  std::vector<Answer> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] { answers[i] = Get(api_port_, "/router/api/v1/routes"); });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answers[i].status, 200) << i << ": " << answers[i].body;
  }
  const json rules = json::parse(answers[0].body, nullptr, false);
  ASSERT_TRUE(rules.is_object()) << answers[0].body;
  bool echo = false;
  for (const auto& s : rules.value("services", json::array())) {
    if (s.value("name", "").find("zvecho") != std::string::npos) echo = true;
  }
  EXPECT_TRUE(echo) << answers[0].body;
}

// The router's own GET routes answer HEAD as GET (status, type, length)
// without the body, on both entry points that serve the API; a route
// without GET still refuses it.
TEST_F(RouterEndToEnd, OwnApiAnswersHeadAsGetWithoutTheBody) {
  ASSERT_NO_FATAL_FAILURE(StartStandin());
  StartRouter();
  ASSERT_FALSE(HasFailure());
  auto head_of = [](int port, const std::string& method, const std::string& target) {
    zv::platform::http::testing::RawConn conn(port);
    conn.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string head = conn.ReadUntil("\r\n\r\n");
    if (method == "HEAD") {  // nothing after the head until the close
      EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(30))) << target;
      EXPECT_EQ(conn.Pending(), "") << target;
    }
    return head;
  };
  auto field = [](const std::string& h, const std::string& name) {
    const auto at = h.find("\r\n" + name + ": ");
    return at == std::string::npos ? std::string("-") : h.substr(at, h.find("\r\n", at + 2) - at);
  };
  for (int port : {api_port_, internal_port_}) {
    for (const std::string target : {"/router/api/v1/system/ping", "/router/api/v1/topology/routes"}) {
      SCOPED_TRACE(std::to_string(port) + " " + target);
      const std::string get = head_of(port, "GET", target), head = head_of(port, "HEAD", target);
      EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200");
      EXPECT_EQ(head.substr(0, head.find("\r\n")), get.substr(0, get.find("\r\n")));
      for (const std::string name : {"Content-Type", "Content-Length"}) EXPECT_EQ(field(head, name), field(get, name)) << name;
    }
  }
  EXPECT_EQ(head_of(api_port_, "HEAD", "/router/api/v1/system/support/bundle/b1").substr(0, 12), "HTTP/1.1 405");
}

// Hostile HTTP/1.1 clients at the router's public port: a head that drips
// in is cut off once router.entrypoints.clientHeaderTimeout has passed
// (each read sees bytes, so only the head's own time can end it), and a
// chunked body with malformed framing gets its 400 at once instead of
// holding the connection; the router then goes on serving.
TEST_F(RouterEndToEnd, ADrippingHeadIsCutOffAndBadChunkFramingIsRefusedAtOnce) {
  using namespace std::chrono_literals;
  ASSERT_NO_FATAL_FAILURE(StartStandin());
  ASSERT_NO_FATAL_FAILURE(StartEcho("echo", echo_port_));
  StartRouter({"ZV_ROUTER_ENTRYPOINTS_CLIENTHEADERTIMEOUT=1s"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(Register(EchoRegistration("/echo/(.*)", "/api/$1")).ok());
  ASSERT_TRUE(PollUntil([&] { return Get(external_port_, "/echo/x").status == 200; }));

  {
    zv::platform::http::testing::RawConn slow(external_port_);
    slow.Send("GET /echo/slow HTTP/1.1\r\nHost: x\r\n");
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 20s) {
      slow.Send("X-Drip: 1\r\n");
      closed = slow.WaitClosed(100ms);
    }
    EXPECT_TRUE(closed) << "a head dripping in for 20 s was not cut off";
    EXPECT_EQ(slow.Pending().find("HTTP/1.1 2"), std::string::npos) << slow.Pending();
  }

  const std::string chunked = "POST /echo/post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"bare LF after a chunk size", "5\nhello\r\n0\r\n\r\n"},
      {"bare LF after chunk data", "5\r\nhello\n0\r\n\r\n"},
      {"chunk size of 2^64 - 1", "FFFFFFFFFFFFFFFF\r\nhello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zv::platform::http::testing::RawConn conn(external_port_);
    conn.Send(chunked + c.body);
    const std::string answer = conn.ReadResponse(5s);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer << conn.Pending();
    EXPECT_TRUE(conn.WaitClosed(5s)) << "the connection is held after the refusal";
  }
  EXPECT_EQ(Get(external_port_, "/echo/x").status, 200);
}

// Nodes that never answer cost one deadline together, not one each: the
// topology health answer still comes, naming every node's failure.
TEST_F(RouterEndToEnd, TopologyHealthAsksSilentNodesSideBySide) {
  ASSERT_NO_FATAL_FAILURE(StartStandin());
  constexpr int kNodes = 8;
  BlackHole holes[kNodes];
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  json services = json::array();
  for (int i = 0; i < kNodes; ++i) {
    services.push_back({{"serviceId", "zvecho@silent" + std::to_string(i)},
                        {"nodeId", "silent-" + std::to_string(i)},
                        {"ip", "127.0.0.1"},
                        {"state", "HEALTHY"},
                        {"lastHeartbeat", std::to_string(now)},
                        {"endpoints", {{{"port", holes[i].Port()}, {"paths", {"/silent/.*"}}}}}});
  }
  ASSERT_NO_FATAL_FAILURE(ScriptTopology(json{{"services", services}}));
  StartRouter();
  ASSERT_FALSE(HasFailure());
  // The router has read the topology once it routes to the silent nodes.
  ASSERT_TRUE(PollUntil([&] {
    auto routes = Get(api_port_, "/router/api/v1/topology/routes");
    return routes.body.find("silent-" + std::to_string(kNodes - 1)) != std::string::npos;
  })) << Get(api_port_, "/router/api/v1/topology/routes").body;

  // Eight asks waiting out their deadlines one after the other would
  // outlast the client.
  zv::platform::http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(75);
  opts.keep_alive = false;
  zv::platform::http::Client client(opts);
  auto res = client.Get(zv::Context::Background(),
                        "http://127.0.0.1:" + std::to_string(api_port_) + "/router/api/v1/topology/health");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  const json body = json::parse(res->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << res->body;
  const auto nodes = body.value("nodes", json::object());
  EXPECT_EQ(nodes.size(), static_cast<std::size_t>(kNodes)) << res->body;
  for (const auto& [url, answer] : nodes.items()) EXPECT_TRUE(answer.contains("error")) << url << ": " << answer.dump();
}

// gRPC clients get gRPC answers for the router's own errors: the node
// unhealthy, no route for the method, a backend that cannot be reached.
TEST_F(RouterEndToEnd, GrpcClientsGetGrpcStatusesForTheRoutersErrors) {
  namespace ev = ::com::zorvik::event::v1::event;
  ASSERT_NO_FATAL_FAILURE(StartStandin());
  ASSERT_NO_FATAL_FAILURE(StartEcho("echo", echo_port_));
  StartRouter();
  ASSERT_FALSE(HasFailure());
  auto post = [](int port) {
    auto stub = ev::EventResource::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ev::Event event;
    event.set_id("e1");
    ev::PostEventReport report;
    return stub->PostEvent(&call, event, &report);
  };
  // The required service type is missing: the external entry point refuses.
  grpc::Status st;
  EXPECT_TRUE(PollUntil([&] { return (st = post(external_port_)).error_code() == grpc::StatusCode::UNAVAILABLE; }))
      << st.error_code() << " " << st.error_message();
  EXPECT_EQ(st.error_message(), "Service Unavailable");

  // No service serves the method.
  ASSERT_TRUE(Register(EchoRegistration("/echo/(.*)", "/api/$1")).ok());
  st = post(internal_port_);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
  EXPECT_EQ(st.error_message(), "404 page not found");

  // A registered gRPC endpoint whose port refuses connections.
  reg::RegisterServiceRequest dead;
  dead.set_service_id("zvev@dead1");
  dead.set_node_id(kNodeId);
  auto* ep = dead.add_endpoints();
  ep->set_port(zv::platform::testing::RefusedPort());
  ep->set_protocol(reg::HTTP2);
  ep->add_paths()->set_match("/com\\.zorvik\\.event\\..*");
  dead.mutable_health_check_endpoint()->set_port(echo_port_);
  dead.mutable_health_check_endpoint()->set_path("/ping");
  ASSERT_TRUE(Register(dead).ok());
  EXPECT_TRUE(PollUntil([&] { return (st = post(internal_port_)).error_code() == grpc::StatusCode::UNAVAILABLE; }))
      << st.error_code() << " " << st.error_message();
  EXPECT_EQ(st.error_message(), "Bad Gateway");
}

// logrotate's rename rotation while requests flow: the request and service
// logs are renamed twice, each time followed by SIGHUP. Every request's line
// is in exactly one of the request logs, each file has some, and the router
// goes on.
TEST_F(RouterEndToEnd, HangupAfterRenameContinuesEveryLogInANewFileLosingNoLine) {
  ASSERT_NO_FATAL_FAILURE(StartStandin());
  ASSERT_NO_FATAL_FAILURE(StartEcho("echo", echo_port_));
  proc::Process& router = StartRouter();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(Register(EchoRegistration("/echo/(.*)", "/api/$1")).ok());
  ASSERT_TRUE(PollUntil([&] { return Get(internal_port_, "/echo/warm").status == 200; }));

  const std::string log_dir = home_ + "/var/log/";
  const std::string requests = log_dir + "router-request.log", service = log_dir + "router-service.log";
  const proc::RenameRotation rotation{.logs = {requests, service}, .report_log = service, .per_client = 500};
  std::atomic<int> next{0};
  EXPECT_EQ(proc::RotateUnderLoad(router, rotation,
                                  [&] { return Get(internal_port_, "/echo/n" + std::to_string(next++)).status == 200; }),
            "") << router.Log();
  EXPECT_TRUE(router.Running());

  // Each numbered request once, across the three files, each with some.
  const std::vector<std::string> files = {requests + ".1", requests + ".2", requests};
  const int total = rotation.clients * rotation.per_client;
  std::map<int, int> seen;
  std::map<std::string, int> per_file;
  EXPECT_TRUE(PollUntil([&] {
    seen.clear();
    per_file.clear();
    for (const auto& name : files) {
      std::istringstream in(ReadFile(name));
      for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line, nullptr, false);
        const std::string path = j.is_object() ? j.value("RequestPath", "") : "";
        if (!path.starts_with("/echo/n")) continue;
        ++seen[std::stoi(path.substr(7))];
        ++per_file[name];
      }
    }
    return seen.size() == static_cast<std::size_t>(total);
  })) << seen.size();
  for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << n;
  for (const auto& name : files) EXPECT_GT(per_file[name], 0) << name;
  EXPECT_THAT(ReadFile(service + ".1"), testing::HasSubstr("Router (zvgw) service initialization"));
  EXPECT_EQ(Get(external_port_, "/router/api/v1/system/ping").status, 200);
}

}  // namespace
