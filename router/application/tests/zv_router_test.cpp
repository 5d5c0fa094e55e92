// Runs the zv-router program and checks what a person or a script sees of it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "accessclient/utils/joinkey/joinkey.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/pki.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "platform/jws/keys.h"

extern char** environ;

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
        (void)w.Write(*zv::accessclient::utils::joinkey::SignJoinToken(claims, kJoinKey));
      });
  EXPECT_TRUE(server->Start());
  return server;
}

namespace fs = std::filesystem;

// A loopback port free at the time of asking; the router binds it right after.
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Proc {
  pid_t pid = -1;
  std::string out_path, err_path;
};

class ZvRouterTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-router-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the program with `args` and the given environment (nothing inherited).
  Proc Start(std::vector<std::string> args, std::vector<std::string> env) {
    Proc run{-1, dir_ + "/out" + std::to_string(runs_), dir_ + "/err" + std::to_string(runs_)};
    ++runs_;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s{ZV_ROUTER_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("DEV_DISABLE_LOG_COLORS=true");
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&run.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return run;
  }
  static int WaitExit(const Proc& run) {
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static bool PollUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling interval, not synchronisation
    }
    return cond();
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

  std::string dir_;
  int runs_ = 0;
  std::unique_ptr<zv::platform::http::Server> access_;
};

TEST_F(ZvRouterTest, VersionOptionPrintsOneLine) {
  for (const char* flag : {"--version", "-version", "-version=true"}) {
    Proc run = Start({flag}, {});
    EXPECT_EQ(WaitExit(run), 0) << flag;
    EXPECT_THAT(ReadFile(run.out_path),
                testing::MatchesRegex("1\\.4\\.3 \\(revision: [^,]+, build date: 2020-08-30T14:35:46Z\\)\n"));
    EXPECT_EQ(ReadFile(run.err_path), "");
  }
}

TEST_F(ZvRouterTest, OptionErrorsExitTwoWithUsage) {
  for (const char* flag : {"--nope", "-h", "--version=maybe"}) {
    Proc run = Start({flag}, {});
    EXPECT_EQ(WaitExit(run), 2) << flag;
    EXPECT_THAT(ReadFile(run.err_path), testing::HasSubstr("Show router version and exit"));
    EXPECT_EQ(ReadFile(run.out_path), "");
  }
}

TEST_F(ZvRouterTest, MissingNodeIdIsFatal) {
  Proc run = Start({}, NodeEnv(false));
  EXPECT_EQ(WaitExit(run), 1);
  EXPECT_THAT(ReadFile(run.out_path),
              testing::HasSubstr("[FATAL] ") );
  EXPECT_THAT(ReadFile(run.out_path),
              testing::HasSubstr("Could not initialize configuration: Node ID is missing. Please configure the node "
                                 "ID explicitly, e.g. using the environment variable: ZV_SHARED_NODE_ID"));
}

TEST_F(ZvRouterTest, ServiceIdStableAcrossRestartsAndSigintStops) {
  const std::string id_file = dir_ + "/var/data/router/node-info/service.id";
  std::string first_id;
  for (int i = 0; i < 2; ++i) {
    Proc run = Start({}, NodeEnv(true));
    ASSERT_TRUE(PollUntil([&] {
      return ReadFile(run.out_path).find("service initialization completed") != std::string::npos;
    })) << ReadFile(run.out_path) << ReadFile(run.err_path);
    const std::string id = ReadFile(id_file);
    EXPECT_THAT(id, testing::MatchesRegex("zvgw@[0-9a-z]{26}"));
    if (i == 0) first_id = id;
    EXPECT_EQ(id, first_id);
    EXPECT_THAT(ReadFile(run.out_path), testing::HasSubstr("Zorvik Router Service ID: " + id));
    ::kill(run.pid, SIGINT);
    EXPECT_EQ(WaitExit(run), 0) << ReadFile(run.out_path) << ReadFile(run.err_path);
    const std::string out = ReadFile(run.out_path);
    const auto received = out.find("Received OS signal: interrupt");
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

}  // namespace
