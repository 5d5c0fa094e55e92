// The metadata program as a user starts it, beside the stand-in program and
// zv-router on fresh homes: joined and registered, answering through the
// router's internal (8046) and external (8082) entry points, on SQLite and
// on PostgreSQL, REST and GraphQL. Also what ends it: a taken port, a signal, and a database
// that goes away under it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include "metadata/e2e/node.h"
#include "platform/http/client/client.h"
#include "platform/http/testing/call.h"
#include "platform/http/testing/hostile.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/sql/db.h"
#include "testing/process/log_rotation.h"

namespace {

using namespace zv::metadata::e2e;
namespace http = zv::platform::http;

class MetadataEndToEnd : public MetadataNodeTest {
 protected:
  std::vector<std::string> PostgresSettings() { return ServerSettings(dbserver::Kind::kPostgres); }
  static std::vector<std::string> PostgresSettingsFor(const dbserver::Server& s, const std::string& db) {
    return ServerSettingsFor(s, db);
  }

  // The whole REST road, through both entry points.
  void ExerciseApi() {
    ASSERT_NO_FATAL_FAILURE(MakeTokens());
    // Ping needs no token.
    EXPECT_EQ(External("GET", "/system/ping").body, "OK");

    const json pkg = {{"pkgid", "npm://left-pad"},
                      {"name", "left-pad"},
                      {"package_type", "npm"},
                      {"description", "pads"},
                      {"versions",
                       {{{"name", "1.0.0"},
                         {"stats", {{"download_count", 5}}},
                         {"repos", {{{"name", "npm-local"}, {"type", "npm"}, {"lead_file_path", "left-pad/-/1.0.0.tgz"}}}}}}}};
    auto created = Api("POST", "/packages", pkg.dump(), service_);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.body, "Requested entity was created");
    json other = pkg;
    other["pkgid"] = "npm://right-pad";
    other["name"] = "right-pad";
    other["versions"][0]["repos"][0]["lead_file_path"] = "right-pad/-/1.0.0.tgz";
    EXPECT_EQ(External("POST", "/packages", other.dump(), service_).status, 201);

    auto got = Api("GET", "/packages/npm:%2F%2Fleft-pad", "", service_);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.Json()["name"], "left-pad");
    EXPECT_EQ(got.Json()["versions"][0]["stats"].value("download_count", 0), 0);  // writers do not set counts
    EXPECT_EQ(External("GET", "/packages?name=right-pad", "", service_).Json()["pkgid"], "npm://right-pad");

    // A user: no writes, and nothing of a repository it may not read.
    auto refused = Api("POST", "/packages", pkg.dump(), user_);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.Json(), (json{{"reason", "not allowed for non-service-admin (e.g. depotrix/quillon service token)"}}));
    auto hidden = Api("GET", "/packages/npm:%2F%2Fleft-pad", "", user_);
    EXPECT_EQ(hidden.status, 404);
    EXPECT_EQ(hidden.Json()["cause"], "Resource not found");

    // The search language, through the router: the service finds both, the
    // user neither.
    const std::string search = R"(packages.find({"name": {"$match": "*-pad"}}).sort({"$asc": ["name"]}))";
    auto found = External("POST", "/search", search, service_);
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.Json()["count"], 2) << found.body;
    EXPECT_EQ(found.Json()["results"][0]["name"], "left-pad");
    EXPECT_EQ(Api("POST", "/search", search, user_).Json()["count"], 0);

    // PATCH merges what the body names.
    EXPECT_EQ(Api("PATCH", "/packages/npm:%2F%2Fleft-pad", json{{"website", "https://pad.example"}}.dump(), service_).status,
              200);
    auto patched = Api("GET", "/packages/npm:%2F%2Fleft-pad", "", service_).Json();
    EXPECT_EQ(patched["website"], "https://pad.example");
    EXPECT_EQ(patched["description"], "pads");
    // A PATCH that would create a package under another pkgid is refused at once.
    auto wrong = Api("PATCH", "/packages/npm:%2F%2Fnone", json{{"pkgid", "npm://other"}, {"name", "x"}}.dump(), service_);
    EXPECT_EQ(wrong.status, 400) << wrong.body;
    EXPECT_EQ(wrong.Json()["cause"], "Could not parse request");

    // Versions.
    const json v2 = {{"name", "2.0.0"},
                     {"repos", {{{"name", "npm-local"}, {"type", "npm"}, {"lead_file_path", "left-pad/-/2.0.0.tgz"}}}}};
    EXPECT_EQ(Api("POST", "/packages/npm:%2F%2Fleft-pad/versions", v2.dump(), service_).status, 201);
    auto version = Api("GET", "/packages/npm:%2F%2Fleft-pad/versions/2.0.0", "", service_);
    ASSERT_EQ(version.status, 200) << version.body;
    EXPECT_EQ(version.Json()["pkgid"], "npm://left-pad");
    // A PATCH naming another pkgid and name keeps the path's.
    EXPECT_EQ(Api("PATCH", "/packages/npm:%2F%2Fleft-pad/versions/2.0.0",
                  json{{"pkgid", "npm://elsewhere"}, {"name", "9.9.9"}}.dump(), service_)
                  .status,
              200);
    auto kept = Api("GET", "/packages/npm:%2F%2Fleft-pad/versions/2.0.0", "", service_).Json();
    EXPECT_EQ(kept["pkgid"], "npm://left-pad");
    EXPECT_EQ(kept["repos"][0]["lead_file_path"], "left-pad/-/2.0.0.tgz");
    EXPECT_EQ(Api("PATCH", "/packages/npm:%2F%2Fleft-pad/versions/3.0.0", json{{"size", 1}}.dump(), service_).status, 201);
    EXPECT_EQ(Api("DELETE", "/packages/npm:%2F%2Fleft-pad/versions/3.0.0", "", service_).status, 200);
    EXPECT_EQ(Api("DELETE", "/packages/npm:%2F%2Fleft-pad/versions/3.0.0", "", service_).status, 404);

    ExerciseGraphql();

    // Files.
    const std::string sha = std::string(64, 'a');
    EXPECT_EQ(Api("POST", "/files", json{{"name", "2.0.0.tgz"}, {"sha256", sha}}.dump(), service_).status, 201);
    auto file = Api("GET", "/files?sha256=" + sha, "", service_);
    EXPECT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(Api("GET", "/files", "", service_).status, 400);

    // Statistics: only administrating services add counts.
    const json stats = {{"items", {{{"full_lead_path", "npm-local/left-pad/-/1.0.0.tgz"}, {"additional_downloads", 3}}}}};
    EXPECT_EQ(Api("PUT", "/stats", stats.dump(), user_).status, 401);
    EXPECT_EQ(Api("PUT", "/stats", stats.dump(), service_).status, 200);
    auto count = Api("GET", "/stats/packages/count", "", user_);
    EXPECT_EQ(count.status, 200);
    EXPECT_EQ(count.Json()["count"], 2);

    // Paths: what lies under a repository path goes away.
    auto removed = Api("DELETE", "/path/npm-local/right-pad", "", service_);
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(removed.body, "Path npm-local/right-pad was deleted");
    auto missing = Api("DELETE", "/path/npm-local/right-pad", "", service_);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Path  npm-local/right-pad wasn't found");

    // Delete.
    EXPECT_EQ(Api("DELETE", "/packages/npm:%2F%2Fleft-pad", "", service_).status, 200);
    EXPECT_EQ(Api("DELETE", "/packages/npm:%2F%2Fleft-pad", "", service_).status, 404);
  }

  // The GraphQL API through the external entry point: a package with its
  // versions for the service, nothing for a user who may read nothing, and
  // the service's error body (with "trace") for a body that is not JSON.
  void ExerciseGraphql() {
    const std::string query =
        json{{"query",
              "{ packages(filter: {name: \"left-pad\"}) { pageInfo { hasNextPage } edges { node { name packageType "
              "versions { name } } } } }"}}
            .dump();
    auto found = External("POST", "/query", query, service_);
    ASSERT_EQ(found.status, 200) << found.body;
    const json page = found.Json()["data"]["packages"];
    ASSERT_EQ(page["edges"].size(), 1u) << found.body;
    const json node = page["edges"][0]["node"];
    EXPECT_EQ(node["name"], "left-pad");
    EXPECT_EQ(node["packageType"], "npm");
    std::vector<std::string> versions;
    for (const auto& v : node["versions"]) versions.push_back(v["name"]);
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<std::string>{"1.0.0", "2.0.0"})) << found.body;
    EXPECT_EQ(page["pageInfo"]["hasNextPage"], false);

    auto nothing = External("POST", "/query", query, user_);
    ASSERT_EQ(nothing.status, 200) << nothing.body;
    EXPECT_EQ(nothing.Json()["data"]["packages"]["edges"], json::array()) << nothing.body;
    EXPECT_EQ(External("POST", "/query", query).status, 401);

    for (const auto& [bearer, stack] : {std::pair{service_, true}, std::pair{user_, false}}) {
      auto refused = External("POST", "/query?trace=debug", "not json", bearer);
      EXPECT_EQ(refused.status, 400) << refused.body;
      EXPECT_EQ(refused.Json()["cause"], "Could not parse request") << refused.body;
      const std::string message = refused.Json().value("message", "");
      EXPECT_EQ(message.rfind("failed unmarshalling request body: ", 0), 0u) << message;
      EXPECT_EQ(message.find("Stacktrace") != std::string::npos, stack) << message;
    }

    auto page_html = External("GET", "/query/graphiql");
    EXPECT_EQ(page_html.status, 200);
    EXPECT_NE(page_html.body.find("Please provide JWT authentication"), std::string::npos);
  }

};

// Built twice: the SQLite tests, and (ZV_E2E_POSTGRES) those that need a
// PostgreSQL server.
#if !ZV_E2E_POSTGRES
TEST_F(MetadataEndToEnd, RestApiThroughTheRouterOnSqlite) {
  ASSERT_NO_FATAL_FAILURE(StartPlatform());
  ASSERT_NO_FATAL_FAILURE(StartMetadata({"ZV_METADATA_METRICS_ENABLED=true"}));
  ExerciseApi();

  // The metrics count the objects the program holds.
  auto metrics = Api("GET", "/metrics", "", service_);
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  const auto at = metrics.body.find("\nrt_memstats_heap_objects_total ");
  ASSERT_NE(at, std::string::npos) << metrics.body;
  EXPECT_GT(std::stod(metrics.body.substr(at + 32)), 1000) << metrics.body.substr(at, 60);

  // The API description with the program's version, and its viewer.
  auto description = Call(internal_port_, "GET", "/metadata/api-docs/v1/index.yaml");
  EXPECT_EQ(description.status, 200);
  EXPECT_NE(description.body.find("title: Metadata API"), std::string::npos);
  EXPECT_EQ(description.body.find("{{build_info.Version}}"), std::string::npos);
  auto viewer = Call(internal_port_, "GET", "/metadata/api-docs/");
  EXPECT_EQ(viewer.status, 200);
  EXPECT_NE(viewer.body.find("\"v1/index.yaml\""), std::string::npos);
  EXPECT_EQ(Call(internal_port_, "GET", "/metadata/api-docs/swagger-ui-bundle.js").status, 200);
  EXPECT_EQ(Call(internal_port_, "GET", "/metadata/api-docs/nothing.js").status, 404);

  // Through the router: the trailing-slash redirect stays under its prefix,
  // and HEAD answers as GET does (status, type, length) without the body.
  auto head_of = [&](const std::string& method, const std::string& target) {
    http::testing::RawConn conn(internal_port_);
    conn.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + service_ +
              "\r\nConnection: close\r\n\r\n");
    std::string head = conn.ReadUntil("\r\n\r\n");
    if (method == "HEAD") {  // nothing after the head until the close
      EXPECT_TRUE(conn.WaitClosed(30s)) << target;
      EXPECT_EQ(conn.Pending(), "") << target;
    }
    return head;
  };
  EXPECT_NE(head_of("GET", "/metadata/api-docs?x=1").find("\r\nLocation: ./api-docs/?x=1\r\n"), std::string::npos);
  for (const std::string target : {"/metadata/api/v1/system/ping", "/metadata/api-docs/v1/index.yaml",
                                   "/metadata/api/v1/system/service_id"}) {
    SCOPED_TRACE(target);
    const std::string get = head_of("GET", target), head = head_of("HEAD", target);
    auto field = [](const std::string& h, const std::string& name) {
      const auto at = h.find("\r\n" + name + ": ");
      return at == std::string::npos ? std::string("-") : h.substr(at, h.find("\r\n", at + 2) - at);
    };
    EXPECT_EQ(head.substr(0, head.find("\r\n")), get.substr(0, get.find("\r\n")));
    EXPECT_EQ(head.substr(0, 10), "HTTP/1.1 2");
    for (const std::string name : {"Content-Type", "Content-Length"}) EXPECT_EQ(field(head, name), field(get, name)) << name;
  }
}

// The API description viewer and the GraphQL page in headless Chromium
// (browser/pages.mjs), on the service's own port and through the router.
// Chromium is $ZV_CHROMIUM or the first "chromium" on PATH; without it, or
// without node and playwright-core (scripts/install-deps), the test fails.
TEST_F(MetadataEndToEnd, PagesWorkInABrowserOnTheServicePortAndThroughTheRouter) {
  const char* setting = std::getenv("ZV_CHROMIUM");
  const std::string chromium = setting && *setting ? setting : proc::FindOnPath("chromium");
  const std::string node = proc::FindOnPath("node");
  ASSERT_FALSE(chromium.empty()) << "no chromium on PATH nor in ZV_CHROMIUM: run scripts/install-deps";
  ASSERT_FALSE(node.empty()) << "no node on PATH: run scripts/install-deps";
  ASSERT_TRUE(fs::exists(ZV_PLAYWRIGHT_CORE)) << ZV_PLAYWRIGHT_CORE << " is missing: run scripts/install-deps";
  ASSERT_NO_FATAL_FAILURE(StartPlatform());
  ASSERT_NO_FATAL_FAILURE(StartMetadata());
  ASSERT_NO_FATAL_FAILURE(MakeTokens());
  const json pkg = {{"pkgid", "npm://left-pad"}, {"name", "left-pad"}, {"package_type", "npm"}};
  ASSERT_EQ(Api("POST", "/packages", pkg.dump(), service_).status, 201);

  const json config = {{"playwright", ZV_PLAYWRIGHT_CORE},
                       {"chromium", chromium},
                       {"token", service_},
                       {"package", "left-pad"},
                       {"bases",
                        {"http://127.0.0.1:" + std::to_string(metadata_port_),
                         "http://127.0.0.1:" + std::to_string(internal_port_) + "/metadata"}}};
  auto& pages = group_->Spawn("pages", {node, ZV_PAGES_SCRIPT, config.dump()}, {"HOME=" + dir_});
  const auto status = pages.Wait(300s);
  EXPECT_EQ(status, 0) << pages.Log();
  EXPECT_NE(pages.Log().find("all pages work"), std::string::npos) << pages.Log();
}

// Either stop signal, with a create in flight (its handler reading the
// body): the create is still answered while the port takes no new
// connection, the service unregisters from the router, logs its stop and
// ends with 0; a restart keeps the service id and finds the package.
TEST_F(MetadataEndToEnd, ARestartKeepsTheServiceIdAndEitherSignalStopsItInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartPlatform());
  ASSERT_NO_FATAL_FAILURE(StartMetadata());
  ASSERT_NO_FATAL_FAILURE(MakeTokens());
  auto first = Api("GET", "/system/service_id");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body.rfind("zvmt@", 0), 0u) << first.body;
  auto listed = [&] { return Call(external_port_, "GET", "/router/api/v1/system/health").body.find(first.body); };
  ASSERT_NE(listed(), std::string::npos);

  for (int sig : {SIGINT, SIGTERM}) {
    const std::string name = sig == SIGINT ? "interrupt" : "terminated";
    SCOPED_TRACE(name);
    const std::string pkgid = "npm://in-flight-" + name;
    const std::string body = json{{"pkgid", pkgid}, {"name", "in-flight-" + name}, {"package_type", "npm"}}.dump();
    http::testing::RawConn conn(metadata_port_);
    conn.Send("POST /api/v1/packages HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + service_ +
              "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
    ASSERT_NE(conn.ReadUntil("\r\n\r\n", 30s).find("100 Continue"), std::string::npos) << "the handler reads the body";

    ASSERT_TRUE(metadata_->Signal(sig));
    const bool closed = proc::PollUntil(
        [&] {
          try {
            http::testing::RawConn probe(metadata_port_);
            return false;
          } catch (const std::runtime_error&) {
            return true;
          }
        },
        60s);
    EXPECT_TRUE(closed) << metadata_->Log();
    conn.Send(body);
    EXPECT_EQ(conn.ReadResponse(30s).rfind("HTTP/1.1 201 ", 0), 0u) << conn.Pending();

    auto status = metadata_->Wait(60s);
    ASSERT_TRUE(status.has_value()) << metadata_->Log();
    EXPECT_EQ(*status, 0) << metadata_->Log();
    const std::string log = metadata_->Log();
    const auto received = log.find("Received OS signal: " + name);
    EXPECT_NE(received, std::string::npos) << log;
    EXPECT_LT(received, log.find("Zorvik Metadata stopped")) << log;
    EXPECT_EQ(log.find("failed unregistering"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error while shutting down"), std::string::npos) << log;
    // Unregistered: the router no longer lists it (a service that just
    // vanished stays listed, unhealthy).
    EXPECT_TRUE(proc::PollUntil([&] { return listed() == std::string::npos; }, 60s));

    metadata_ = &SpawnMetadata("metadata-after-" + name);
    ASSERT_TRUE(metadata_->WaitForLog("service initialization completed", 120s)) << metadata_->Log();
    ASSERT_TRUE(proc::PollUntil([&] { return Api("GET", "/system/service_id").body == first.body; }, 60s));
    EXPECT_EQ(Api("GET", "/packages/npm:%2F%2Fin-flight-" + name, "", service_).status, 200);
  }
}

// During start-up (here: waiting for the keys) a stop signal ends the
// program at once, as if it had no handler.
TEST_F(MetadataEndToEnd, AStopSignalDuringStartUpEndsItAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto env = SharedEnv();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("ZV_SHARED_SECURITY_MASTERKEY="); });
    auto& p = group_->Spawn("metadata-keyless-" + std::to_string(sig), {ZV_METADATA_BINARY}, env);
    ASSERT_TRUE(p.WaitForLog("Master key is missing", 60s)) << p.Log();
    ASSERT_TRUE(p.Signal(sig));
    EXPECT_EQ(p.Wait(60s), 128 + sig);
  }
}

TEST_F(MetadataEndToEnd, ATakenPortEndsTheProgramWithStatusTwoAfterItJoined) {
  ASSERT_NO_FATAL_FAILURE(StartPlatform());
  // Hold the port on localhost.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(metadata_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto& p = SpawnMetadata("metadata");
  auto status = p.Wait(120s);
  ::close(fd);
  ASSERT_TRUE(status.has_value()) << p.Log();
  EXPECT_EQ(*status, 2) << p.Log();
  EXPECT_NE(p.Log().find("Could not start server. Error:"), std::string::npos) << p.Log();
  EXPECT_NE(p.Log().find("Executing Router register"), std::string::npos) << p.Log();
  EXPECT_EQ(p.Log().find("service initialization completed"), std::string::npos) << p.Log();
}

// logrotate's rename rotation under load: while clients ask for the service
// id through the router, the service and request logs are renamed and SIGHUP
// sent, twice. The service goes on, each log in a new file, and every request
// has its one line across the request logs (the router's health checks ping,
// which is why the count is of another route).
TEST_F(MetadataEndToEnd, HangupAfterRenameUnderLoadReopensTheLogsLosingNoLine) {
  ASSERT_NO_FATAL_FAILURE(StartPlatform());
  ASSERT_NO_FATAL_FAILURE(StartMetadata());
  const std::string log = home_ + "/var/log/metadata-service.log";
  const std::string requests = home_ + "/var/log/metadata-request.log";
  const std::string asked = "/api/v1/system/service_id";
  const std::vector<std::string> files = {requests + ".1", requests + ".2", requests};
  const int before = proc::CountLines({requests}, asked);
  proc::RenameRotation rotation{.logs = {requests, log}, .report_log = log};
  EXPECT_EQ(proc::RotateUnderLoad(*metadata_, rotation, [&] { return Api("GET", "/system/service_id").status == 200; }),
            "") << metadata_->Log();
  EXPECT_NE(proc::ReadFile(log + ".1").find("service initialization completed"), std::string::npos);
  const int want = before + rotation.clients * rotation.per_client;
  EXPECT_TRUE(proc::PollUntil([&] { return proc::CountLines(files, asked) >= want; }));
  EXPECT_EQ(proc::CountLines(files, asked), want);
  for (const auto& f : files) EXPECT_GT(proc::CountLines({f}, asked), 0) << f;
  EXPECT_TRUE(metadata_->Running());
}

TEST_F(MetadataEndToEnd, AHugeHeaderValueIsAnsweredAndPingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartPlatform());
  ASSERT_NO_FATAL_FAILURE(StartMetadata());
  const std::string answer = zv::platform::http::testing::SendHugeHeaderValue(metadata_port_, "/api/v1/system/ping");
  EXPECT_NE(answer.find(" 431 "), std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(zv::platform::http::testing::PingStatus(metadata_port_, "/api/v1/system/ping"), 200);
  EXPECT_TRUE(metadata_->Running());
}

// A write without a token is refused before its body is read: an upload
// within the server's body bound (so the token decides) is answered at once
// and closed, and ping goes on.
TEST_F(MetadataEndToEnd, AnUploadWithoutATokenIsRefusedBeforeItsBody) {
  namespace ht = zv::platform::http::testing;
  ASSERT_NO_FATAL_FAILURE(StartPlatform());
  ASSERT_NO_FATAL_FAILURE(StartMetadata());
  for (const std::string headers : {"", "Authorization: Bearer not-a-token\r\n"}) {
    SCOPED_TRACE(headers);
    bool closed = false;
    const std::string answer = ht::SendLargeUpload(metadata_port_, "/api/v1/packages", 30'000'000, closed, headers);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
    EXPECT_EQ(ht::PingStatus(metadata_port_, "/api/v1/system/ping"), 200);
  }
  EXPECT_TRUE(metadata_->Running());
}

// 300 writes that fail for a reason that may pass (the database file held
// write-locked by another connection) are retried after their back-off;
// the waits hold no thread, so ping answers within a second throughout and
// reads succeed. Writes whose clients leave stop retrying; the others
// succeed once the lock goes; then what they held is freed.
TEST_F(MetadataEndToEnd, RetriedWritesStarveNothing) {
  namespace ht = zv::platform::http::testing;
  ASSERT_NO_FATAL_FAILURE(StartPlatform());
  ASSERT_NO_FATAL_FAILURE(StartMetadata());
  ASSERT_NO_FATAL_FAILURE(MakeTokens());
  auto write = [&](const std::string& pkgid) {
    const json pkg = {{"pkgid", pkgid}, {"name", pkgid.substr(6)}, {"package_type", "npm"}};
    const std::string body = pkg.dump();
    return "POST /api/v1/packages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + service_ +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto direct = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(metadata_port_, method, path, body, service_);
  };
  ASSERT_EQ(direct("POST", "/api/v1/packages", json{{"pkgid", "npm://warm"}, {"name", "warm"}, {"package_type", "npm"}}.dump())
                .status,
            201);
  constexpr int kWriters = 300;
  // A round as large without the lock first: the connections, threads and
  // caches such a round takes are the baseline.
  {
    std::vector<std::unique_ptr<ht::RawConn>> warm;
    for (int i = 0; i < kWriters; ++i) {
      warm.push_back(std::make_unique<ht::RawConn>(metadata_port_));
      warm.back()->Send(write("npm://warm-" + std::to_string(i)));
    }
    for (auto& w : warm) ASSERT_NE(w->ReadResponse(120s).find(" 201 "), std::string::npos);
  }
  proc::Usage before;
  ASSERT_TRUE(proc::PollUntil([&] {
    before = proc::ReadUsage(metadata_->Pid());
    return before.descriptors <= 40;
  }, 60s));

  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open((home_ + "/var/data/metadata/sqlite.db").c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  // Writers that leave at once: their requests end instead of retrying.
  const std::string log_path = home_ + "/var/log/metadata-request.log";
  auto answered_500 = [&] {
    const std::string log = proc::ReadFile(log_path);
    std::size_t n = 0;
    for (std::size_t at = log.find("|/api/v1/packages|500|"); at != std::string::npos;
         at = log.find("|/api/v1/packages|500|", at + 1)) {
      ++n;
    }
    return n;
  };
  constexpr int kLeaving = 50;
  for (int i = 0; i < kLeaving; ++i) {
    ht::RawConn leaving(metadata_port_);
    leaving.Send(write("npm://gone-" + std::to_string(i)));
  }
  // Each ends: with its 500 once a retry sees its client gone, or unanswered
  // and unlogged when the server saw the client leave before its handler
  // ran. None is written later (checked once the lock has gone).
  EXPECT_TRUE(proc::PollUntil([&] { return answered_500() >= 1; }, 60s)) << answered_500();

  std::vector<std::unique_ptr<ht::RawConn>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<ht::RawConn>(metadata_port_));
    writers.back()->Send(write("npm://held-" + std::to_string(i)));
  }
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(ht::PingStatus(metadata_port_, "/api/v1/system/ping"), 200) << i;
  }
  auto read = direct("GET", "/api/v1/packages/npm:%2F%2Fwarm");
  EXPECT_EQ(read.status, 200) << read.body;
  const proc::Usage during = proc::ReadUsage(metadata_->Pid());

  ASSERT_EQ(sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lock);
  // Every write is answered: created, or (its attempts spent while the lock
  // was held) refused with the error body; never silence.
  int created = 0, spent = 0;
  for (auto& w : writers) {
    const std::string answer = w->ReadResponse(120s);
    created += answer.find(" 201 ") != std::string::npos;
    spent += answer.find(" 500 ") != std::string::npos && answer.find("Internal error") != std::string::npos;
  }
  EXPECT_EQ(created + spent, kWriters);
  EXPECT_GT(created, kWriters / 2);
  for (int i = 0; i < kLeaving; ++i) {
    EXPECT_EQ(direct("GET", "/api/v1/packages/npm:%2F%2Fgone-" + std::to_string(i)).status, 404) << i;
  }
  writers.clear();

  // Within a few of each: what the writers held is gone (one each would be
  // hundreds), while the router's health checks may keep a connection or
  // two more, and the 600 packages written grow the database's cache.
  proc::Usage after;
  EXPECT_TRUE(proc::PollUntil(
      [&] {
        after = proc::ReadUsage(metadata_->Pid());
        return after.descriptors <= before.descriptors + 8 && after.threads <= before.threads + 2 &&
               after.rss_kb <= before.rss_kb + 12 * 1024;
      },
      60s))
      << "before: " << before.threads << " threads, " << before.descriptors << " fds, " << before.rss_kb
      << " kB; during: " << during.threads << ", " << during.descriptors << ", " << during.rss_kb
      << "; after: " << after.threads << ", " << after.descriptors << ", " << after.rss_kb;
}

#else

TEST_F(MetadataEndToEnd, RestApiThroughTheRouterOnPostgres) {
  auto settings = PostgresSettings();
  ASSERT_FALSE(settings.empty());
  ASSERT_NO_FATAL_FAILURE(StartPlatform());
  ASSERT_NO_FATAL_FAILURE(StartMetadata(settings));
  ExerciseApi();
}

// Everything under the home's log folder, as one text.
std::string HomeLogs(const std::string& home) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(home + "/var/log", ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The password of PostgreSQL's own key/value form never shows: not on the
// console, not in the service log at debug (the configuration dump
// included), not in the panic line of a start that cannot connect.
TEST_F(MetadataEndToEnd, ThePasswordOfAKeyValueUrlIsNeverShown) {
  auto server = dbserver::Server::Get(dbserver::Kind::kPostgres);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto db = (*server)->CreateDatabase();
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto url = [&](const std::string& password) {
    return "ZV_METADATA_DATABASE_URL=go:host=127.0.0.1 port=" + std::to_string((*server)->port()) +
           " user=" + (*server)->user() + " password=" + password + " dbname=" + *db + " sslmode=disable";
  };
  const std::vector<std::string> common = {"ZV_METADATA_DATABASE_TYPE=postgresql",
                                           "ZV_METADATA_LOGGING_APPLICATION_LEVEL=debug"};
  ASSERT_NO_FATAL_FAILURE(StartPlatform());
  auto settings = common;
  settings.push_back(url((*server)->password()));
  ASSERT_NO_FATAL_FAILURE(StartMetadata(settings));
  EXPECT_NE(metadata_->Log().find("password=xxxxx"), std::string::npos) << metadata_->Log();
  EXPECT_EQ(metadata_->Log().find((*server)->password()), std::string::npos);
  EXPECT_EQ(HomeLogs(home_).find((*server)->password()), std::string::npos);
  ASSERT_TRUE(metadata_->Signal(SIGTERM));
  ASSERT_TRUE(metadata_->Wait(20s).has_value());

  const std::string wrong = "not-the-Secret-4711";
  settings = common;
  settings.push_back(url(wrong));
  settings.push_back("ZV_METADATA_KEYS_READATTEMPTS=1");
  auto& refused = SpawnMetadata("metadata-refused", settings);
  auto status = refused.Wait(120s);
  ASSERT_TRUE(status.has_value()) << refused.Log();
  EXPECT_EQ(*status, 2) << refused.Log();
  EXPECT_NE(refused.Log().find("Could not initialize database"), std::string::npos) << refused.Log();
  EXPECT_EQ(refused.Log().find(wrong), std::string::npos) << refused.Log();
  EXPECT_EQ(HomeLogs(home_).find(wrong), std::string::npos);
}

TEST_F(MetadataEndToEnd, ADatabaseThatGoesAwayTurnsPingTo503) {
  auto server = dbserver::Server::Prepare(dbserver::Kind::kPostgres);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  ASSERT_TRUE((*server)->Start().has_value());
  ASSERT_NO_FATAL_FAILURE(StartPlatform());
  ASSERT_NO_FATAL_FAILURE(StartMetadata(PostgresSettingsFor(**server, "postgres")));
  (*server)->Stop();
  ASSERT_TRUE(proc::PollUntil([&] { return Api("GET", "/system/ping").status == 503; }, 60s));
  EXPECT_EQ(Api("GET", "/system/ping").body, "Service is unavailable");
  ASSERT_NO_FATAL_FAILURE(MakeTokens());
  auto read = Api("GET", "/packages/npm:%2F%2Fx", "", service_);
  EXPECT_EQ(read.status, 500) << read.body;
  EXPECT_EQ(read.Json()["cause"], "Internal error while processing request");
  EXPECT_TRUE(metadata_->Running());
}

#endif

}  // namespace
