// Runs the zv-router program and checks what a person or a script sees of it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "accessclient/utils/jointoken/jointoken.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/pki.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "platform/jws/keys.h"
#include "platform/testing/temp_dir.h"
#include "testing/process/process.h"

namespace {

const std::string kJoinKey = "000102030405060708090a0b0c0d0e0f";
const std::string kMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The DER bytes of a PEM certificate, as the join answer carries them.
std::string Der(const std::string& pem) { return zv::platform::jws::PemDecode(pem)->bytes; }

// The access service as the router's join sees it: ping and join answered,
// with real certificates (the proxy engine refuses a trusted CA it cannot read).
std::unique_ptr<zv::platform::http::Server> StartFakeAccess() {
  static const auto pki = zv::platform::http::testing::MakePki();
  auto server = std::make_unique<zv::platform::http::Server>(
      zv::platform::http::ServerOptions{},
      [](zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) {
        if (r.Path() != "/access/api/v1/registry/join/router") {
          w.WriteHeader(r.Path() == "/access/api/v1/system/ping" ? 200 : 404);
          return;
        }
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        nlohmann::ordered_json claims = {{"iat", now},
                                         {"token", "admin"},
                                         {"tls_enabled", false},
                                         {"root_cert", zv::platform::jws::Base64StdEncode(Der(pki.ca_pem))},
                                         {"signed_cert", zv::platform::jws::Base64StdEncode(Der(pki.server_cert_pem))}};
        (void)w.Write(*zv::accessclient::utils::jointoken::SignJoinToken(claims, kJoinKey));
      });
  EXPECT_TRUE(server->Start());
  return server;
}

namespace fs = std::filesystem;
namespace proc = zv::testing::process;
using proc::FreePort;
using proc::PollUntil;
using proc::ReadFile;

class ZvRouterTest : public testing::Test {
 protected:
  // Starts the program with `args` and the given environment (nothing
  // inherited); standard output and error apart.
  std::unique_ptr<proc::Process> Start(std::vector<std::string> args, std::vector<std::string> env) {
    proc::Options o;
    o.argv = {ZV_ROUTER_BINARY};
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
  // The environment with its entry-point port settings replaced by `ports`
  // (keys without the ZV_ROUTER_ENTRYPOINTS_ prefix).
  std::vector<std::string> WithPorts(std::vector<std::string> env, const std::map<std::string, std::string>& ports) {
    for (auto& e : env) {
      for (const auto& [key, value] : ports) {
        const std::string prefix = "ZV_ROUTER_ENTRYPOINTS_" + key + "=";
        if (e.starts_with(prefix)) e = prefix + value;
      }
    }
    return env;
  }
  std::vector<std::string> NodeEnv(bool with_node_id) {
    if (!access_) access_ = StartFakeAccess();
    std::vector<std::string> env{"ZV_PRODUCT_HOME=" + dir_, "ZV_SHARED_NODE_IP=127.0.0.1",
                                 "ZV_SHARED_ZORVIKURL=http://" + access_->Addresses().front(),
                                 "ZV_SHARED_SECURITY_MASTERKEY=" + kMasterKey,
                                 "ZV_SHARED_SECURITY_JOINKEY=" + kJoinKey,
                                 "ZV_ROUTER_SERVICEREGISTRY_SKIPJOINCONNECTIVITYTEST=true"};
    if (with_node_id) env.push_back("ZV_SHARED_NODE_ID=node-1");
    // Ports of our own: other routers may run on this machine.
    for (const char* key : {"EXTERNALPORT", "INTERNALPORT", "GANTRYAPIPORT", "GRPCPORT"}) {
      env.push_back(std::string("ZV_ROUTER_ENTRYPOINTS_") + key + "=" + std::to_string(FreePort()));
    }
    return env;
  }

  zv::platform::testing::TempDir tmp_{"zv-router"};
  const std::string dir_ = tmp_.Path();
  int runs_ = 0;
  std::unique_ptr<zv::platform::http::Server> access_;
};

TEST_F(ZvRouterTest, VersionOptionPrintsOneLine) {
  for (const char* flag : {"--version", "-version", "-version=true"}) {
    auto run = Start({flag}, {});
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->Wait(), 0) << flag;
    EXPECT_THAT(run->Log(),
                testing::MatchesRegex("1\\.4\\.3 \\(revision: ([0-9a-f]{40}|unknown), build date: 2020-08-30T14:35:46Z\\)\n"));
    EXPECT_EQ(run->Err(), "");
  }
}

TEST_F(ZvRouterTest, OptionErrorsExitTwoWithUsage) {
  for (const char* flag : {"--nope", "-h", "--version=maybe"}) {
    auto run = Start({flag}, {});
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->Wait(), 2) << flag;
    EXPECT_THAT(run->Err(), testing::HasSubstr("Show router version and exit"));
    EXPECT_EQ(run->Log(), "");
  }
}

TEST_F(ZvRouterTest, MissingNodeIdIsFatal) {
  auto run = Start({}, NodeEnv(false));
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Wait(), 1);
  EXPECT_THAT(run->Log(), testing::HasSubstr("[FATAL] "));
  EXPECT_THAT(run->Log(),
              testing::HasSubstr("Could not initialize configuration: Node ID is missing. Please configure the node "
                                 "ID explicitly, e.g. using the environment variable: ZV_SHARED_NODE_ID"));
}

// The first run stops on SIGINT, the second on SIGTERM, each in order.
TEST_F(ZvRouterTest, ServiceIdStableAcrossRestartsAndEitherSignalStops) {
  const std::string id_file = dir_ + "/var/data/router/node-info/service.id";
  std::string first_id;
  for (int i = 0; i < 2; ++i) {
    const int sig = i == 0 ? SIGINT : SIGTERM;
    auto run = Start({}, NodeEnv(true));
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(run->WaitForLog("service initialization completed")) << run->Log() << run->Err();
    const std::string id = ReadFile(id_file);
    EXPECT_THAT(id, testing::MatchesRegex("zvgw@[0-9a-z]{26}"));
    if (i == 0) first_id = id;
    EXPECT_EQ(id, first_id);
    EXPECT_THAT(run->Log(), testing::HasSubstr("Zorvik Router Service ID: " + id));
    EXPECT_EQ(run->Stop(sig), 0) << run->Log() << run->Err();
    const std::string out = run->Log();
    const auto received =
        out.find(std::string("Received OS signal: ") + (sig == SIGINT ? "interrupt" : "terminated"));
    const auto shutting = out.find("Shutting down");
    const auto stopped = out.find("Zorvik Router stopped");
    ASSERT_NE(received, std::string::npos) << out;
    EXPECT_LT(received, shutting);
    EXPECT_LT(shutting, stopped);
    EXPECT_NE(stopped, std::string::npos);
  }
  EXPECT_THAT(ReadFile(dir_ + "/var/log/router-service.log"), testing::HasSubstr("[zvgw] [INFO ] "));
  // The join's TLS files: the key readable by the router alone.
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/var/data/router/keys/server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(ReadFile(dir_ + "/var/data/router/keys/trusted/access-root-ca.crt"),
              testing::StartsWith("-----BEGIN CERTIFICATE-----\n"));
}

// A stop signal during start-up (here: waiting for the master key) ends the
// router at once, as if it had no handler; the orderly stop comes later.
TEST_F(ZvRouterTest, AStopSignalDuringStartUpEndsItAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto env = NodeEnv(true);
    std::erase_if(env, [](const std::string& e) { return e.starts_with("ZV_SHARED_SECURITY_MASTERKEY="); });
    auto run = Start({}, env);
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(run->WaitForLog("Master key is missing")) << run->Log() << run->Err();
    EXPECT_EQ(run->Stop(sig), 128 + sig) << run->Log();
    EXPECT_THAT(run->Log(), testing::Not(testing::HasSubstr("Zorvik Router stopped")));
  }
}

// With APM on, the engine's requests are reported as transactions when the
// agent closes at the stop; an agent that cannot start is logged and the
// router runs without it.
TEST_F(ZvRouterTest, NewRelicAgentReportsEngineRequests) {
  struct Case {
    const char* name;
    std::string license;
    std::string log;  // what the start logs of the agent
    bool reported;
  };
  for (const Case& c : {Case{"valid licence key", std::string(40, 'k'), "New relic agent successfully initiated", true},
                        Case{"short licence key", "short", "Could not initialize new relic agent - err [", false}}) {
    SCOPED_TRACE(c.name);
    auto env = NodeEnv(true);
    env.insert(env.end(), {"ZV_SHARED_NEWRELIC_ENABLED=true", "ZV_SHARED_NEWRELIC_APPNAME=zorvik",
                           "ZV_SHARED_NEWRELIC_LICENSEKEY=" + c.license});
    std::string api_port;
    for (const auto& e : env) {
      if (e.starts_with("ZV_ROUTER_ENTRYPOINTS_GANTRYAPIPORT=")) api_port = e.substr(e.find('=') + 1);
    }
    auto run = Start({}, env);
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(run->WaitForLog("service initialization completed")) << run->Log() << run->Err();
    EXPECT_THAT(run->Log(), testing::HasSubstr(c.log));
    zv::platform::http::Client client({});
    auto res = client.Get(zv::Context::Background(), "http://127.0.0.1:" + api_port + "/router/api/v1/system/ping");
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_LT(res->status, 500);
    EXPECT_EQ(run->Stop(SIGINT), 0) << run->Log() << run->Err();
    const std::string out = run->Log();
    const bool reported =
        out.find(R"(apm transaction app="zorvik_zvgw" name="GET /router/api/v1/system/ping" count=1 errors=0)") != std::string::npos;
    EXPECT_EQ(reported, c.reported) << out;
    EXPECT_EQ(out.find(std::string(40, 'k')), std::string::npos) << "the licence key is never logged";
  }
}

// Many stops in a row: nothing left running touches what exit tears down.
TEST_F(ZvRouterTest, StopsCleanlyManyTimesInARow) {
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto run = Start({}, NodeEnv(true));
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(run->WaitForLog("service initialization completed")) << run->Log() << run->Err();
    ASSERT_EQ(run->Stop(SIGINT), 0) << run->Log() << run->Err();
    EXPECT_THAT(run->Log(), testing::HasSubstr("Zorvik Router stopped"));
  }
}

// The console may go away (a closed pipe, a terminal hung up): the router
// keeps running and still stops cleanly; SIGUSR1 is noted, not fatal.
TEST_F(ZvRouterTest, ClosedConsolePipeAndSigusr1DoNotEndTheRouter) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // the child must not hold the read end
  proc::Options o;
  o.argv = {ZV_ROUTER_BINARY};
  o.env = NodeEnv(true);
  o.stdout_fd = fds[1];
  o.log_path = dir_ + "/stderr";
  auto run = proc::Process::Start(std::move(o));
  ::close(fds[1]);
  ::close(fds[0]);  // nobody reads the console from now on
  ASSERT_NE(run, nullptr);
  const std::string log_file = dir_ + "/var/log/router-service.log";
  ASSERT_TRUE(PollUntil([&] {
    return ReadFile(log_file).find("service initialization completed") != std::string::npos || !run->Running();
  }));
  ASSERT_TRUE(run->Running()) << run->Wait().value_or(-1) << " " << run->Log();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run->Signal(SIGUSR1));
  ASSERT_TRUE(PollUntil([&] { return ReadFile(log_file).find("Received OS signal: user defined signal 1") != std::string::npos; }))
      << ReadFile(log_file);
  EXPECT_TRUE(run->Running());
  EXPECT_EQ(run->Stop(SIGINT), 0) << run->Log();
  EXPECT_THAT(ReadFile(log_file), testing::HasSubstr("Zorvik Router stopped"));
}

// A registration file in the services folder that aliases its way to a
// hundred thousand paths is refused at once; the router starts and stops.
TEST_F(ZvRouterTest, AliasBombInTheServicesFolderIsRefused) {
  std::string bomb = "a0: &a0 {match: /x/(.*)}\n";
  for (int i = 1; i <= 5; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  bomb += "serviceid: zvbomb@a\nnodeid: node-1\nendpoints:\n  - port: 9\n    protocol: 1\n    paths: *a5\n"
          "healthcheckendpoint: {port: 9, path: /ping}\n";
  const std::string services = dir_ + "/var/data/router/local/services";
  fs::create_directories(services);
  std::ofstream(services + "/zvbomb_a.yaml") << bomb;

  auto run = Start({}, NodeEnv(true));
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->WaitForLog("service initialization completed")) << run->Log() << run->Err();
  EXPECT_THAT(run->Log(), testing::HasSubstr("zvbomb_a.yaml, skipping; registration data contains YAML aliases"));
  EXPECT_EQ(run->Stop(SIGINT), 0) << run->Log();
}

// Ports that cannot work end the start at once, naming the setting.
TEST_F(ZvRouterTest, BadEntrypointPortsAreFatal) {
  struct Case {
    std::map<std::string, std::string> ports;
    std::string want;
  };
  const Case cases[] = {
      {{{"EXTERNALPORT", "70000"}}, "Invalid port 70000 for router.entrypoints.externalPort"},
      {{{"GRPCPORT", "0"}}, "Invalid port 0 for router.entrypoints.grpcPort"},
      {{{"INTERNALPORT", "18111"}, {"GANTRYAPIPORT", "18111"}},
       "router.entrypoints.internalPort and router.entrypoints.gantryApiPort are both 18111"},
  };
  for (const auto& c : cases) {
    auto run = Start({}, WithPorts(NodeEnv(true), c.ports));
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->Wait(), 1) << c.want;
    EXPECT_THAT(run->Log(), testing::HasSubstr("[FATAL] ")) << c.want;
    EXPECT_THAT(run->Log(), testing::HasSubstr(c.want)) << run->Log();
  }
}

// A start step that fails once the gRPC server serves (its threads run) stops
// that server and ends by returning from main: the step's message, status 2,
// and nothing left running that a leak or thread check at exit would report.
TEST_F(ZvRouterTest, AFailedStartAfterTheGrpcServerServesEndsWithTwo) {
  const proc::HeldPort held;
  ASSERT_NE(held.Port(), 0);
  auto run = Start({}, WithPorts(NodeEnv(true), {{"EXTERNALPORT", std::to_string(held.Port())}}));
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Wait(), 2) << run->Log() << run->Err();
  EXPECT_THAT(run->Err(), testing::HasSubstr("could not start application, failed to start gantry: "));
  EXPECT_THAT(run->Err(), testing::Not(testing::HasSubstr("Sanitizer")));
  EXPECT_THAT(run->Log(), testing::HasSubstr("Zorvik Router stopped")) << "the started servers were stopped";
  // No job had started, so none is waited for.
  EXPECT_THAT(run->Log(), testing::Not(testing::HasSubstr("Timed out while waiting"))) << run->Log();
  EXPECT_THAT(run->Log(), testing::Not(testing::HasSubstr("[ERROR]"))) << run->Log();
}

// A second router on the ports of a running one fails to start instead of
// taking a share of its connections; the first one goes on serving. The
// engine's entry points use one SO_REUSEPORT acceptor per worker, so the
// second case relies on the engine's check of a port already held.
TEST_F(ZvRouterTest, SecondRouterOnTheSamePortsFails) {
  const auto env = NodeEnv(true);
  auto first = Start({}, env);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WaitForLog("service initialization completed")) << first->Log() << first->Err();

  struct Case {
    const char* name;
    std::map<std::string, std::string> own_ports;
  };
  const Case cases[] = {
      {"every port shared", {}},
      {"only the engine's ports shared", {{"GRPCPORT", std::to_string(FreePort())}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto env2 = WithPorts(env, c.own_ports);
    const std::string home2 = dir_ + "/second" + std::to_string(n++);
    fs::create_directories(home2);
    for (auto& e : env2) {
      if (e.starts_with("ZV_PRODUCT_HOME=")) e = "ZV_PRODUCT_HOME=" + home2;
    }
    auto second = Start({}, env2);
    ASSERT_NE(second, nullptr);
    const auto status = second->Wait();
    EXPECT_TRUE(status == 1 || status == 2) << c.name << ": " << (status ? *status : -1) << "\n"
                                            << second->Log() << second->Err();
    EXPECT_THAT(second->Log() + second->Err(), testing::HasSubstr("already in use")) << c.name;
    EXPECT_TRUE(first->Running()) << c.name;
  }
  EXPECT_EQ(first->Stop(SIGINT), 0) << first->Log();
}

}  // namespace
