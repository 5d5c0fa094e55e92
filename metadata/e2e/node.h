// A node for tests of the metadata program as a user starts it: the
// stand-in program and zv-router on a fresh home, then `metadata` on the
// home's SQLite file or on a database of the test's own PostgreSQL or
// MariaDB server (testing/dbserver), each on ephemeral ports; calls through
// the router's entry points with tokens the stand-in signs.
//
// A gtest fixture: one node per test, stopped (and its logs printed when the
// test failed) at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/http/testing/call.h"
#include "platform/sql/db.h"  // dbserver.h holds a DB
#include "testing/dbserver/dbserver.h"
#include "testing/process/process.h"

namespace zv::metadata::e2e {

namespace fs = std::filesystem;
namespace proc = ::zv::testing::process;
namespace dbserver = ::zv::testing::dbserver;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline const std::string kJoinKey = "000102030405060708090a0b0c0d0e0f";
inline const std::string kMasterKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline const std::string kNodeId = "md-e2e-node";

struct Answer : platform::http::testing::Answer {
  json Json() const { return json::parse(body, nullptr, false); }
};

class MetadataNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-metadata-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    std::ofstream(dir_ + "/join.key") << kJoinKey << "\n";
    group_ = std::make_unique<proc::Group>(dir_);
    for (int* p : {&access_port_, &repository_port_, &external_port_, &internal_port_, &api_port_, &grpc_port_,
                   &metadata_port_}) {
      *p = proc::FreePort();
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

  std::vector<std::string> SharedEnv() const {
    return {"ZV_PRODUCT_HOME=" + home_,
            "ZV_SHARED_NODE_IP=127.0.0.1",
            "ZV_SHARED_NODE_ID=" + kNodeId,
            "ZV_SHARED_ZORVIKURL=http://127.0.0.1:" + std::to_string(access_port_),
            "ZV_SHARED_SECURITY_MASTERKEY=" + kMasterKey,
            "ZV_SHARED_SECURITY_JOINKEY=" + kJoinKey,
            "ZV_ROUTER_ENTRYPOINTS_INTERNALPORT=" + std::to_string(internal_port_)};
  }

  // The stand-in and the router, each up before the next starts.
  void StartPlatform() {
    group_->Spawn("standin",
                  {ZV_STANDIN_BINARY, "--join-key-file", dir_ + "/join.key", "--host", "127.0.0.1", "--access-port",
                   std::to_string(access_port_), "--repository-port", std::to_string(repository_port_), "--control",
                   "--admin-password-file", dir_ + "/admin.password", "--register-router",
                   "localhost:" + std::to_string(internal_port_), "--node-id", kNodeId},
                  {});
    ASSERT_TRUE(proc::PollUntil([&] { return Call(access_port_, "GET", "/access/api/v1/system/ping").status == 200; }));
    auto router_env = SharedEnv();
    router_env.insert(router_env.end(), {"ZV_ROUTER_SERVICEREGISTRY_SKIPJOINCONNECTIVITYTEST=true",
                                         "ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT=" + std::to_string(external_port_),
                                         "ZV_ROUTER_ENTRYPOINTS_GANTRYAPIPORT=" + std::to_string(api_port_),
                                         "ZV_ROUTER_ENTRYPOINTS_GRPCPORT=" + std::to_string(grpc_port_)});
    group_->Spawn("router", {ZV_ROUTER_BINARY}, router_env);
    ASSERT_TRUE(proc::PollUntil([&] {
      return Call(external_port_, "GET", "/router/api/v1/system/ping").status == 200;
    }));
    ASSERT_TRUE(proc::PollUntil([&] { return Call(internal_port_, "GET", "/access/api/v1/system/ping").status == 200; },
                                60s));
  }

  // The metadata program; `settings` adds environment settings (a database
  // other than the home's SQLite file, limits).
  proc::Process& SpawnMetadata(const std::string& name, std::vector<std::string> settings = {}) {
    auto env = SharedEnv();
    env.push_back("ZV_METADATA_PORT=" + std::to_string(metadata_port_));
    env.insert(env.end(), settings.begin(), settings.end());
    return group_->Spawn(name, {ZV_METADATA_BINARY}, env);
  }
  void StartMetadata(std::vector<std::string> settings = {}) {
    metadata_ = &SpawnMetadata("metadata", std::move(settings));
    ASSERT_TRUE(metadata_->WaitForLog("service initialization completed", 120s)) << metadata_->Log();
    ASSERT_TRUE(proc::PollUntil([&] { return Call(internal_port_, "GET", "/metadata/api/v1/system/ping").status == 200; },
                                60s));
  }

  // The settings of a fresh database on the test's server of `kind`; a
  // failure (and nothing) when the server cannot start.
  static std::vector<std::string> ServerSettings(dbserver::Kind kind) {
    auto server = dbserver::Server::Get(kind);
    if (!server) {
      ADD_FAILURE() << server.error().Text();
      return {};
    }
    auto name = (*server)->CreateDatabase();
    if (!name) {
      ADD_FAILURE() << name.error().Text();
      return {};
    }
    return ServerSettingsFor(**server, *name);
  }
  static std::vector<std::string> ServerSettingsFor(const dbserver::Server& s, const std::string& db) {
    const bool pg = s.kind() == dbserver::Kind::kPostgres;
    return {std::string("ZV_METADATA_DATABASE_TYPE=") + (pg ? "postgresql" : "mariadb"),
            std::string("ZV_METADATA_DATABASE_URL=") + (pg ? "jdbc:postgresql://" : "jdbc:mariadb://") +
                "127.0.0.1:" + std::to_string(s.port()) + "/" + db + (pg ? "?sslmode=disable" : ""),
            "ZV_METADATA_DATABASE_USERNAME=" + s.user(), "ZV_METADATA_DATABASE_PASSWORD=" + s.password()};
  }

  static Answer Call(int port, const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& bearer = "", std::chrono::milliseconds timeout = 60s) {
    return {platform::http::testing::Call(port, method, path, body, bearer, timeout)};
  }
  // The metadata API through the internal entry point.
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& bearer = "") {
    return Call(internal_port_, method, "/metadata/api/v1" + path, body, bearer);
  }
  Answer External(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& bearer = "") {
    return Call(external_port_, method, "/metadata/api/v1" + path, body, bearer);
  }

  std::string Token(const json& request) {
    auto a = Call(access_port_, "POST", "/_standin/token", request.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json().value("token", "");
  }
  void MakeTokens() {
    service_ = Token({{"admin_service_id", "zvdp@e2e"}});
    user_ = Token({{"claims", {{"sub", "zvau@01/users/alice"}, {"scp", "applied-permissions/user"}}}});
  }

  std::string dir_, home_;
  int access_port_ = 0, repository_port_ = 0, external_port_ = 0, internal_port_ = 0, api_port_ = 0, grpc_port_ = 0,
      metadata_port_ = 0;
  std::unique_ptr<proc::Group> group_;
  proc::Process* metadata_ = nullptr;
  std::string service_, user_;
};

}  // namespace zv::metadata::e2e
