// A whole node: the stand-in of the access service and repository server,
// zv-router on a fresh home and a small echo service that registers with it.
// Checks what a service and a user see of the router from outside.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/router/registry/registry.h"
#include "platform/http/client/client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace reg = ::zv::api::router::registry;
using nlohmann::json;

const std::string kJoinKey = "000102030405060708090a0b0c0d0e0f";
const std::string kMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kNodeId = "e2e-node";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port free at the time of asking; the programs bind it right after.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool PollUntil(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling interval, not synchronisation
  }
  return cond();
}

struct Proc {
  pid_t pid = -1;
  std::string log;
};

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
    for (int* p : {&access_port_, &repository_port_, &external_port_, &internal_port_, &api_port_, &grpc_port_,
                   &echo_port_, &far_port_}) {
      *p = FreePort();
    }
  }
  void TearDown() override {
    for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) Stop(*it);
    if (HasFailure()) {
      for (const auto& p : procs_) std::cerr << "---- " << p.log << "\n" << ReadFile(p.log) << "\n";
    }
    fs::remove_all(dir_);
  }

  Proc Spawn(const std::string& name, std::vector<std::string> argv_s, std::vector<std::string> env) {
    Proc run{-1, dir_ + "/" + name + std::to_string(procs_.size()) + ".log"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, run.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("DEV_DISABLE_LOG_COLORS=true");
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&run.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    procs_.push_back(run);
    return run;
  }
  // SIGINT and wait; the exit status (128+signal when killed).
  static int Stop(Proc& p) {
    if (p.pid <= 0) return -1;
    ::kill(p.pid, SIGINT);
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    p.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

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
  Proc& StartRouter() {
    Spawn("router", {ZV_ROUTER_BINARY},
          {"ZV_PRODUCT_HOME=" + home_, "ZV_SHARED_NODE_IP=127.0.0.1", "ZV_SHARED_NODE_ID=" + kNodeId,
           "ZV_SHARED_ZORVIKURL=http://127.0.0.1:" + std::to_string(access_port_),
           "ZV_SHARED_SECURITY_MASTERKEY=" + kMasterKey, "ZV_SHARED_SECURITY_JOINKEY=" + kJoinKey,
           "ZV_ROUTER_SERVICEREGISTRY_SKIPJOINCONNECTIVITYTEST=true",
           "ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT=" + std::to_string(external_port_),
           "ZV_ROUTER_ENTRYPOINTS_INTERNALPORT=" + std::to_string(internal_port_),
           "ZV_ROUTER_ENTRYPOINTS_GANTRYAPIPORT=" + std::to_string(api_port_),
           "ZV_ROUTER_ENTRYPOINTS_GRPCPORT=" + std::to_string(grpc_port_),
           "ZV_ROUTER_TOPOLOGY_LOCAL_REQUIREDSERVICETYPES=zvecho",
           "ZV_ROUTER_TOPOLOGY_LOCAL_HEALTHCHECK_INTERVAL=300ms",
           "ZV_ROUTER_TOPOLOGY_EXTERNAL_REFRESH_INTERVAL=300ms"});
    Proc& router = procs_.back();
    EXPECT_TRUE(PollUntil([&] {
      return Get(external_port_, "/router/api/v1/system/ping").status == 200;
    })) << ReadFile(router.log);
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

  json Received() {
    zv::platform::http::Client client({});
    auto res = client.Get(zv::Context::Background(),
                          "http://127.0.0.1:" + std::to_string(access_port_) + "/_standin/received");
    if (!res || res->status != 200) return json::object();
    return json::parse(res->body, nullptr, false);
  }

  std::string dir_, home_;
  std::vector<Proc> procs_;
  int access_port_ = 0, repository_port_ = 0, external_port_ = 0, internal_port_ = 0, api_port_ = 0,
      grpc_port_ = 0, echo_port_ = 0, far_port_ = 0;
};

TEST_F(RouterEndToEnd, RegisteredServiceIsRoutedAndSurvivesRestart) {
  ASSERT_NO_FATAL_FAILURE(StartStandin());
  ASSERT_NO_FATAL_FAILURE(StartEcho("echo", echo_port_));
  ASSERT_NO_FATAL_FAILURE(StartEcho("far", far_port_));
  Proc* router = &StartRouter();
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

  // SIGINT: the last heartbeat says every local service is shutting down,
  // then the router stops.
  EXPECT_EQ(Stop(*router), 0);
  const std::string out = ReadFile(router->log);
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

}  // namespace
