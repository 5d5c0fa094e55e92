// The data handlers as the wiring builds them, over a migrated SQLite
// database and behind the real route table and token middleware: what the
// package, version, file, path and statistics routes answer in the cases
// where the handlers themselves decide.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "metadata/application/wiring_data.h"
#include "metadata/rest/router/routes.h"
#include "metadata/services/auth/tests/fake_access.h"
#include "metadata/services/testing/service_container.h"
#include "metadata/services/testing/fixed_server_bearer.h"
#include "platform/http/testing/recorder.h"

namespace zv::metadata::application {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
using json = nlohmann::ordered_json;

using services::testing::FixedServerBearer;

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::models::Config c;
    c.Port = 8086;
    c.TokenCache.Timeout = 60s;
    c.Stats.PackageCountCacheTimeout = 5min;
    c.PermissionFilter.MaximumCountFetches = 10;
    env_ = services::testing::ServiceContainer::Open(services::common::db::Dialect::kSqlite, c);
    ASSERT_NE(env_, nullptr);
    const auto& container = *env_->container;
    auto& t = access_->tokens->claims;
    t["zvdp"] = {{"sub", "zvdp@inst"}, {"scp", "applied-permissions/admin"}};
    t["zvqn"] = {{"sub", "zvqn@inst"}, {"scp", "applied-permissions/admin"}};
    auto bearer = std::make_shared<FixedServerBearer>();
    auto auth = services::auth::NewAuthorizationService(container, access_, bearer->GetServiceId());
    services::httpserver::RouterServiceOptions o;
    o.address = "127.0.0.1:0";
    router_ = std::make_shared<services::httpserver::RouterService>(container, bearer, o);
    auto data = wireDataHandlers(container, *bearer, access_);
    rest::router::RouteInput in;
    in.routerService = router_;
    in.authService = auth;
    in.packageHandler = data.packageHandler;
    in.versionHandler = data.versionHandler;
    in.fileHandler = data.fileHandler;
    in.statsHandler = data.statsHandler;
    in.pathHandler = data.pathHandler;
    rest::router::InitRoutes(in);
  }

  struct Answer {
    int status = 0;
    std::string body;
    json Json() const { return json::parse(body, nullptr, false); }
  };
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = "zvdp") {
    http::Header h;
    h.Set("Authorization", "Bearer " + token);
    h.Set("Content-Type", "application/json");
    auto r = http::testing::MakeRequest(method, "/api/v1" + target, h, body);
    http::testing::ResponseRecorder w;
    router_->Engine().Serve(w, r);
    return {w.StatusCode(), w.Body()};
  }
  std::int64_t Count(const std::string& table) {
    auto rows = env_->db->bearer()->ExecuteQuery(zv::Context::Background(), "SELECT COUNT(*) FROM " + table, {});
    return rows ? (*rows)[0].Int(0).value().value_or(-1) : -1;
  }

  std::unique_ptr<services::testing::ServiceContainer> env_;
  std::shared_ptr<services::auth::testing::FakeClient> access_ = std::make_shared<services::auth::testing::FakeClient>();
  std::shared_ptr<services::httpserver::RouterService> router_;
};

json Package(const std::string& name) {
  return {{"pkgid", "npm://" + name},
          {"name", name},
          {"package_type", "npm"},
          {"versions",
           {{{"name", "1.0.0"},
             {"repos", {{{"name", "npm-local"}, {"type", "npm"}, {"lead_file_path", name + "/-/1.0.0.tgz"}}}}}}}};
}

TEST_F(HandlersTest, WritersDoNotSetDownloadCounts) {
  json p = Package("a");
  p["stats"] = {{"download_count", 7}, {"follower_count", 2}};
  p["versions"][0]["stats"] = {{"download_count", 3}};
  ASSERT_EQ(Call("POST", "/packages", p.dump()).status, 201);
  auto got = Call("GET", "/packages/npm:%2F%2Fa").Json();
  EXPECT_EQ(got["stats"].value("download_count", 0), 0) << got;
  EXPECT_EQ(got["stats"].value("follower_count", 0), 2) << got;
  EXPECT_EQ(got["versions"][0]["stats"].value("download_count", 0), 0) << got;
  EXPECT_TRUE(env_->log().Has("Ignoring package.stats.download_count 7 of npm://a")) << env_->log().All();
  EXPECT_TRUE(env_->log().Has("Ignoring package.versions['1.0.0'].stats.download_count (3) of npm://a"));
}

TEST_F(HandlersTest, RefusalsAreAnsweredAfterOneAttempt) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string cause;
    std::string message;
  };
  const Case cases[] = {
      {"GET by name without one", "GET", "/packages?name=", "", 400, "Could not parse request",
       "Package name empty in request. Package name is required"},
      {"GET a package that is not there", "GET", "/packages/none", "", 404, "Resource not found",
       "Package id not found (none)"},
      {"DELETE a package that is not there", "DELETE", "/packages/none", "", 404, "Resource not found",
       "Package id not found (none)"},
      {"PATCH with a body that is no JSON", "PATCH", "/packages/none", "{nope", 400, "Could not parse request", ""},
      {"PATCH creating under another pkgid", "PATCH", "/packages/npm:%2F%2Fnew",
       json{{"pkgid", "npm://other"}, {"name", "x"}, {"package_type", "npm"}}.dump(), 400, "Could not parse request",
       ""},
      {"PATCH creating without pkgid", "PATCH", "/packages/npm:%2F%2Fnew", json{{"name", "x"}}.dump(), 400,
       "Could not parse request", ""},
      {"DELETE a version that is not there", "DELETE", "/packages/none/versions/1.0", "", 404, "Resource not found",
       "Version not found (none@1.0)"},
      {"GET a version that is not there", "GET", "/packages/none/versions/1.0", "", 404, "Resource not found",
       "Package id not found (none)"},
      {"POST a file that is no JSON", "POST", "/files", "[1]", 400, "Could not parse request", ""},
      {"GET files without sha256", "GET", "/files", "", 400, "Could not parse request",
       "Sha256 empty in request. sha256 is required"},
      {"PUT stats that is no JSON", "PUT", "/stats", "{", 400, "Could not parse request", ""},
      {"PUT stats with a negative count", "PUT", "/stats",
       json{{"items", {{{"full_lead_path", "r/p"}, {"additional_downloads", -1}}}}}.dump(), 400,
       "Could not parse request", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto before = env_->log().All().size();
    auto a = Call(k.method, k.target, k.body);
    EXPECT_EQ(a.status, k.status) << a.body;
    EXPECT_EQ(a.Json()["cause"], k.cause) << a.body;
    if (!k.message.empty()) {
      EXPECT_EQ(a.Json()["message"], k.message);
    }
    // No attempt was repeated: at most the one retry line of the refusal.
    const std::string lines = env_->log().All().substr(before);
    std::size_t retries = 0;
    for (auto at = lines.find("[RETRY]"); at != std::string::npos; at = lines.find("[RETRY]", at + 1)) ++retries;
    EXPECT_LE(retries, 1u) << lines;
  }
  EXPECT_EQ(Count("md_packages"), 0);
}

TEST_F(HandlersTest, PatchCreatesMergesAndKeepsThePathsIds) {
  EXPECT_EQ(Call("PATCH", "/packages/npm:%2F%2Fb", Package("b").dump()).status, 201);
  EXPECT_EQ(Call("PATCH", "/packages/npm:%2F%2Fb", json{{"description", "new"}}.dump()).status, 200);
  auto p = Call("GET", "/packages?name=b").Json();
  EXPECT_EQ(p["description"], "new");
  EXPECT_EQ(p["package_type"], "npm");

  // A version POSTed with another pkgid lands under the path's.
  json v = {{"pkgid", "npm://elsewhere"}, {"name", "2.0.0"}};
  EXPECT_EQ(Call("POST", "/packages/npm:%2F%2Fb/versions", v.dump()).status, 201);
  EXPECT_EQ(Call("GET", "/packages/npm:%2F%2Fb/versions/2.0.0").Json()["pkgid"], "npm://b");
  // PATCH of a missing version creates it with the path's ids.
  EXPECT_EQ(Call("PATCH", "/packages/npm:%2F%2Fb/versions/3.0.0", json{{"name", "zzz"}}.dump()).status, 201);
  EXPECT_EQ(Call("GET", "/packages/npm:%2F%2Fb/versions/3.0.0").status, 200);
  EXPECT_EQ(Call("PATCH", "/packages/npm:%2F%2Fb/versions/3.0.0", "[]").status, 400);
}

TEST_F(HandlersTest, StatsFilesAndPaths) {
  ASSERT_EQ(Call("POST", "/packages", Package("c").dump()).status, 201);
  EXPECT_EQ(Call("PUT", "/stats", R"({"items": []})").body, "Requested completed successfully");
  const json stats = {{"items",
                       {{{"full_lead_path", "npm-local/c/-/1.0.0.tgz"}, {"additional_downloads", 4}},
                        {{"full_lead_path", "npm-local/none.tgz"}, {"additional_downloads", 9}}}}};
  EXPECT_EQ(Call("PUT", "/stats", stats.dump()).status, 200);
  EXPECT_EQ(Call("GET", "/packages/npm:%2F%2Fc").Json()["stats"].value("download_count", 0), 4);

  // The count is cached.
  EXPECT_EQ(Call("GET", "/stats/packages/count").body, R"({"count":1})");
  ASSERT_EQ(Call("POST", "/packages", Package("d").dump()).status, 201);
  EXPECT_EQ(Call("GET", "/stats/packages/count").body, R"({"count":1})");

  const std::string sha(64, 'b');
  EXPECT_EQ(Call("POST", "/files", json{{"name", "c.tgz"}, {"sha256", sha}}.dump()).status, 201);
  EXPECT_EQ(Call("POST", "/files", json{{"name", "c.tgz"}, {"sha256", sha}}.dump()).status, 201);
  EXPECT_EQ(Count("md_files"), 1);
  EXPECT_EQ(Call("GET", "/files?sha256=" + sha).Json()["name"], "c.tgz");
  EXPECT_EQ(Call("GET", "/files?sha256=" + std::string(64, 'c')).status, 404);
  EXPECT_EQ(Call("POST", "/files", json{{"sha256", sha}}.dump()).status, 500);

  auto missing = Call("DELETE", "/path/npm-local/nothing%2Fhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Path  npm-local/nothing/here wasn't found");
  auto whole = Call("DELETE", "/path/npm-local");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "Path npm-local/ was deleted");
  EXPECT_EQ(Count("md_packages"), 0);
}

}  // namespace
}  // namespace zv::metadata::application
