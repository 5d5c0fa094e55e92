// The data handlers as the wiring builds them, over a migrated database of
// each engine and behind the real route table and token middleware: what the
// package, version, file, path and statistics routes answer in the cases
// where the handlers themselves decide, and what the engines must agree on
// (letter case in paths, concurrent patches, refused input, counters).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <thread>

#include "metadata/application/wiring_data.h"
#include "metadata/rest/router/routes.h"
#include "metadata/services/auth/testing/fake_access.h"
#include "metadata/services/testing/service_container.h"
#include "metadata/services/testing/fixed_server_bearer.h"
#include "metadata/testing/migrated_database.h"
#include "platform/http/testing/recorder.h"

namespace zv::metadata::application {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
using json = nlohmann::ordered_json;

using services::testing::FixedServerBearer;

using base::db::Dialect;

class HandlersTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    model::Config c;
    c.Port = 8086;
    c.TokenCache.Timeout = 60s;
    c.Stats.PackageCountCacheTimeout = 5min;
    c.PermissionFilter.MaximumCountFetches = 10;
    env_ = services::testing::ServiceContainer::Open(GetParam(), c);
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

TEST_P(HandlersTest, WritersDoNotSetDownloadCounts) {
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

TEST_P(HandlersTest, RefusalsAreAnsweredAfterOneAttempt) {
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
      {"POST a package without name", "POST", "/packages", json{{"pkgid", "npm://x"}, {"package_type", "npm"}}.dump(),
       400, "Could not parse request", ""},
      {"POST a package without type", "POST", "/packages", json{{"pkgid", "npm://x"}, {"name", "x"}}.dump(), 400,
       "Could not parse request", ""},
      {"POST a version without name", "POST", "/packages/npm:%2F%2Fnone/versions", json{{"size", 1}}.dump(), 400,
       "Could not parse request", ""},
      // No engine stores it alike: refused on every one.
      {"POST a name with a NUL character", "POST", "/packages",
       json{{"pkgid", "npm://x"}, {"name", std::string("a\0b", 3)}, {"package_type", "npm"}}.dump(), 400,
       "Could not parse request", ""},
      {"PATCH a pkgid with a NUL character", "PATCH", "/packages/npm:%2F%2Fx%00y",
       json{{"pkgid", std::string("npm://x\0y", 9)}, {"name", "x"}, {"package_type", "npm"}}.dump(), 400,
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

TEST_P(HandlersTest, PatchCreatesMergesAndKeepsThePathsIds) {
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

TEST_P(HandlersTest, StatsFilesAndPaths) {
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
  EXPECT_EQ(Call("POST", "/files", json{{"sha256", sha}}.dump()).status, 400);

  auto missing = Call("DELETE", "/path/npm-local/nothing%2Fhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Path  npm-local/nothing/here wasn't found");
  auto whole = Call("DELETE", "/path/npm-local");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "Path npm-local/ was deleted");
  EXPECT_EQ(Count("md_packages"), 0);
}

TEST_P(HandlersTest, AnExistingPkgidIsAConflictAnsweredAtOnce) {
  ASSERT_EQ(Call("POST", "/packages", Package("e").dump()).status, 201);
  const auto before = env_->log().All().size();
  auto again = Call("POST", "/packages", Package("e").dump());
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.Json()["cause"], "Resource already exists");
  EXPECT_EQ(again.Json()["message"], "create package failed, package id already exists (npm://e)");
  auto version = Call("POST", "/packages/npm:%2F%2Fe/versions", json{{"name", "1.0.0"}}.dump());
  EXPECT_EQ(version.status, 409) << version.body;
  EXPECT_EQ(version.Json()["message"], "create version failed, version already exists (npm://e@1.0.0)");
  // One attempt each, and no engine text.
  const std::string lines = env_->log().All().substr(before);
  std::size_t retries = 0;
  for (auto at = lines.find("[RETRY]"); at != std::string::npos; at = lines.find("[RETRY]", at + 1)) ++retries;
  EXPECT_LE(retries, 2u) << lines;
  EXPECT_EQ(again.body.find("UNIQUE"), std::string::npos) << again.body;
}

// Paths that differ only in letter case are other folders (Maven groups):
// deleting one keeps the other with its versions and package.
TEST_P(HandlersTest, PathDeletionMatchesTheLetterCaseOfThePath) {
  for (const std::string group : {"org", "Org", "ORG"}) {
    json p = Package(group + "-lib");
    p["versions"][0]["repos"][0]["lead_file_path"] = group + "/lib/1.0/x.jar";
    ASSERT_EQ(Call("POST", "/packages", p.dump()).status, 201);
  }
  auto nul = Call("DELETE", "/path/npm-local/org%00");
  EXPECT_EQ(nul.status, 400) << nul.body;
  auto removed = Call("DELETE", "/path/npm-local/org");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Call("GET", "/packages/npm:%2F%2Forg-lib").status, 404);
  for (const std::string kept : {"Org-lib", "ORG-lib"}) {
    auto got = Call("GET", "/packages/npm:%2F%2F" + kept);
    ASSERT_EQ(got.status, 200) << kept << ": " << got.body;
    EXPECT_EQ(got.Json()["versions"].size(), 1u) << got.body;
  }
  EXPECT_EQ(Count("md_ver_repos"), 2);
}

// Every PATCH sets another field of the same version at the same time: the
// lock, read, merge and write of each is one, so every change stays.
TEST_P(HandlersTest, ConcurrentVersionPatchesKeepEveryChange) {
  ASSERT_EQ(Call("POST", "/packages", Package("p").dump()).status, 201);
  const std::vector<json> patches = {
      {{"files", {{{"name", "p.tgz"}, {"sha256", std::string(64, 'f')}}}}},
      {{"vulnerabilities", {{"high", 1}}}},
      {{"tags", {{{"value", "tagged"}}}}},
      {{"qualifiers", {{{"name", "os"}, {"value", "linux"}}}}},
      {{"user_properties", {{{"name", "k"}, {"value", "v"}}}}},
      {{"licenses", {{{"name", "MIT"}}}}},
      {{"contributors", {{{"name", "ann"}, {"email", "ann@example.org"}}}}},
      {{"repos", {{{"name", "npm-remote"}, {"type", "npm"}, {"lead_file_path", "p/-/1.0.0.tgz"}}}}},
  };
  std::vector<int> statuses(patches.size());
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    writers.emplace_back([&, i] {
      statuses[i] = Call("PATCH", "/packages/npm:%2F%2Fp/versions/1.0.0", patches[i].dump()).status;
    });
  }
  for (auto& t : writers) t.join();
  for (std::size_t i = 0; i < patches.size(); ++i) EXPECT_EQ(statuses[i], 200) << patches[i];
  auto got = Call("GET", "/packages/npm:%2F%2Fp/versions/1.0.0");
  ASSERT_EQ(got.status, 200) << got.body;
  const json v = got.Json();
  EXPECT_EQ(v["files"][0].value("name", ""), "p.tgz") << v;
  EXPECT_FALSE(v["vulnerabilities"].is_null()) << v;
  EXPECT_EQ(v["tags"].dump(), R"([{"value":"tagged"}])") << v;
  EXPECT_EQ(v["qualifiers"][0].value("value", ""), "linux") << v;
  EXPECT_EQ(v["user_properties"][0].value("value", ""), "v") << v;
  EXPECT_EQ(v["licenses"][0].value("name", ""), "MIT") << v;
  EXPECT_EQ(v["contributors"][0].value("email", ""), "ann@example.org") << v;
  EXPECT_EQ(v["repos"].size(), 2u) << v;
}

// The same for a package: its PATCH locks, reads, merges and writes in one.
TEST_P(HandlersTest, ConcurrentPackagePatchesKeepEveryChange) {
  ASSERT_EQ(Call("POST", "/packages", Package("q").dump()).status, 201);
  const std::vector<json> patches = {
      {{"website", "https://web.example"}},
      {{"vcs_url", "https://vcs.example"}},
      {{"issues_url", "https://issues.example"}},
      {{"description", "described"}},
      {{"tags", {{{"value", "tagged"}}}}},
      {{"qualifiers", {{{"name", "os"}, {"value", "linux"}}}}},
      {{"user_properties", {{{"name", "k"}, {"value", "v"}}}}},
      {{"licenses", {{{"name", "MIT"}}}}},
  };
  std::vector<int> statuses(patches.size());
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    writers.emplace_back([&, i] { statuses[i] = Call("PATCH", "/packages/npm:%2F%2Fq", patches[i].dump()).status; });
  }
  for (auto& t : writers) t.join();
  for (std::size_t i = 0; i < patches.size(); ++i) EXPECT_EQ(statuses[i], 200) << patches[i];
  auto got = Call("GET", "/packages/npm:%2F%2Fq");
  ASSERT_EQ(got.status, 200) << got.body;
  const json p = got.Json();
  EXPECT_EQ(p.value("website", ""), "https://web.example") << p;
  EXPECT_EQ(p.value("vcs_url", ""), "https://vcs.example") << p;
  EXPECT_EQ(p.value("issues_url", ""), "https://issues.example") << p;
  EXPECT_EQ(p.value("description", ""), "described") << p;
  EXPECT_EQ(p["tags"].dump(), R"([{"value":"tagged"}])") << p;
  EXPECT_EQ(p["qualifiers"][0].value("value", ""), "linux") << p;
  EXPECT_EQ(p["user_properties"][0].value("value", ""), "v") << p;
  EXPECT_EQ(p["licenses"][0].value("name", ""), "MIT") << p;
}

// Counts are signed increments that stop at the 64-bit bounds: what is
// stored can always be read back.
TEST_P(HandlersTest, StatsIncrementsAreSignedAndHeldAtTheBounds) {
  ASSERT_EQ(Call("POST", "/packages", Package("s").dump()).status, 201);
  auto put = [&](std::int64_t downloads, std::int64_t followers) {
    const json stats = {{"items",
                         {{{"full_lead_path", "npm-local/s/-/1.0.0.tgz"},
                           {"additional_downloads", downloads},
                           {"additional_followers", followers}}}}};
    return Call("PUT", "/stats", stats.dump());
  };
  auto counts = [&]() {
    auto got = Call("GET", "/packages/npm:%2F%2Fs");
    EXPECT_EQ(got.status, 200) << got.body;
    const json p = got.Json();
    return std::make_tuple(p["stats"].value("download_count", std::int64_t{0}),
                           p["stats"].value("follower_count", std::int64_t{0}),
                           p["versions"][0]["stats"].value("download_count", std::int64_t{0}));
  };
  ASSERT_EQ(put(5, 3).status, 200);
  // An unfollow and a correction lower the counters.
  ASSERT_EQ(put(-2, -1).status, 200);
  EXPECT_EQ(counts(), std::make_tuple(std::int64_t{3}, std::int64_t{2}, std::int64_t{3}));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(put(kMax, kMax).status, 200);
  EXPECT_EQ(counts(), std::make_tuple(kMax, kMax, kMax));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(put(kMin, kMin).status, 200);
  EXPECT_EQ(counts(), std::make_tuple(kMin, kMin, kMin));
}

INSTANTIATE_TEST_SUITE_P(Engines, HandlersTest,
#ifdef ZV_SERVER_DIALECTS
                         ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
#else
                         ::testing::Values(Dialect::kSqlite),
#endif
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });

}  // namespace
}  // namespace zv::metadata::application
