// POST /api/v1/search through the route table, the token middleware and the
// handler as the wiring builds them, over a migrated database (SQLite, or
// the test's own PostgreSQL or MariaDB server when built with
// ZV_SEARCH_ON_POSTGRES or ZV_SEARCH_ON_MARIADB): what the store finds, what
// a partial reader sees, the refusals and failures with their error bodies,
// what one answer may cost, and generated input.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "metadata/application/wiring_data.h"
#include "metadata/rest/router/routes.h"
#include "metadata/services/auth/testing/fake_access.h"
#include "metadata/services/testing/fixed_server_bearer.h"
#include "metadata/services/testing/grants_acl.h"
#include "metadata/services/testing/service_container.h"
#include "platform/http/testing/recorder.h"

namespace zv::metadata::rest::handlers::search {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace acl = ::zv::accessclient::permissions_cache;
using json = nlohmann::ordered_json;
using base::db::Dialect;

#if defined(ZV_SEARCH_ON_POSTGRES)
constexpr Dialect kDialect = Dialect::kPostgres;
#elif defined(ZV_SEARCH_ON_MARIADB)
constexpr Dialect kDialect = Dialect::kMariadb;
#else
constexpr Dialect kDialect = Dialect::kSqlite;
#endif

class AclPermissions final : public services::accessclient::PermissionsClient {
 public:
  explicit AclPermissions(std::shared_ptr<acl::Acl> acl) : acl_(std::move(acl)) {}
  std::shared_ptr<acl::Acl> GetAcl() override { return acl_; }

 private:
  std::shared_ptr<acl::Acl> acl_;
};

json Package(const std::string& name, const std::string& repo, const std::string& sha256 = "") {
  json file = {{"name", name + "-1.0.0.tgz"}, {"sha256", sha256.empty() ? std::string(64, 'e') : sha256}};
  return {{"pkgid", "npm://" + name},
          {"name", name},
          {"package_type", "npm"},
          {"description", "the package " + name},
          {"versions",
           {{{"name", "1.0.0"},
             {"files", {file}},
             {"repos", {{{"name", repo}, {"type", "local"}, {"lead_file_path", name + "/-/1.0.0.tgz"}}}}}}}};
}

class SearchHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model::Config c;
    c.Port = 8086;
    c.TokenCache.Timeout = 60s;
    c.Stats.PackageCountCacheTimeout = 5min;
    c.PermissionFilter.MaximumCountFetches = 2;
    Adjust(c);
    env_ = services::testing::ServiceContainer::Open(kDialect, c);
    ASSERT_NE(env_, nullptr);
    const auto& container = *env_->container;
    auto& t = access_->tokens->claims;
    t["zvdp"] = {{"sub", "zvdp@inst"}, {"scp", "applied-permissions/admin"}};
    t["alice"] = {{"sub", "zvau@01/users/alice"}, {"scp", "applied-permissions/user"}};
    acl_->grants["alice"] = {"libs"};
    access_->permissions = std::make_shared<AclPermissions>(acl_);
    auto bearer = std::make_shared<services::testing::FixedServerBearer>();
    auto auth = services::auth::NewAuthorizationService(container, access_, bearer->GetServiceId());
    services::httpserver::RouterServiceOptions o;
    o.address = "127.0.0.1:0";
    router_ = std::make_shared<services::httpserver::RouterService>(container, bearer, o);
    auto data = application::wireDataHandlers(container, *bearer, access_);
    rest::router::RouteInput in;
    in.routerService = router_;
    in.authService = auth;
    in.packageHandler = data.packageHandler;
    in.versionHandler = data.versionHandler;
    in.searchHandler = data.searchHandler;
    rest::router::InitRoutes(in);
  }

  // Changes the configuration the handler is built with.
  virtual void Adjust(model::Config&) {}

  struct Answer {
    int status = 0;
    std::string body;
    json Json() const { return json::parse(body, nullptr, false); }
    std::vector<std::string> Names() const {
      std::vector<std::string> out;
      auto j = Json();
      if (!j.is_object() || !j.contains("results")) return out;
      for (const auto& r : j["results"])
        out.push_back(r.value("name", "") +
                      (r.contains("pkgid") && !r.contains("package_type") ? "@" + r.value("pkgid", "") : ""));
      return out;
    }
  };
  Answer Call(const std::string& method, const std::string& target, const std::string& body,
              const std::string& token = "zvdp") {
    http::Header h;
    h.Set("Authorization", "Bearer " + token);
    h.Set("Content-Type", "application/json");
    auto r = http::testing::MakeRequest(method, "/api/v1" + target, h, body);
    http::testing::ResponseRecorder w;
    router_->Engine().Serve(w, r);
    return {w.StatusCode(), w.Body()};
  }
  Answer Search(const std::string& query, const std::string& token = "zvdp", const std::string& trace = "") {
    return Call("POST", "/search" + (trace.empty() ? "" : "?trace=" + trace), query, token);
  }
  void Add(const json& package) { ASSERT_EQ(Call("POST", "/packages", package.dump()).status, 201) << package; }
  void Exec(const std::string& statement) {
    ASSERT_TRUE(env_->db->bearer()->ExecuteStatement(zv::Context::Background(), statement, {}));
  }
  // lib-a .. lib-e in "libs", secret-x in "secret".
  void Store() {
    for (const char* n : {"lib-c", "lib-a", "lib-e", "lib-b", "lib-d"})
      ASSERT_NO_FATAL_FAILURE(Add(Package(n, "libs")));
    ASSERT_NO_FATAL_FAILURE(Add(Package("secret-x", "secret", std::string(64, 'a'))));
  }

  std::unique_ptr<services::testing::ServiceContainer> env_;
  std::shared_ptr<services::auth::testing::FakeClient> access_ =
      std::make_shared<services::auth::testing::FakeClient>();
  std::shared_ptr<services::testing::GrantsAcl> acl_ = std::make_shared<services::testing::GrantsAcl>();
  std::shared_ptr<services::httpserver::RouterService> router_;
};

using Names = std::vector<std::string>;

TEST_F(SearchHandlerTest, FindsInOrderWithProjectionSortLimitAndOffset) {
  ASSERT_NO_FATAL_FAILURE(Store());
  struct Case {
    const char* name;
    std::string query;
    Names names;
  };
  const Case cases[] = {
      {"match, sorted down, limit and offset",
       R"(packages.find({"name": {"$match": "lib-*"}}).sort({"$desc": ["name"]}).limit(2).offset(1))",
       {"lib-d", "lib-c"}},
      {"parts in another order",
       R"(packages.find({"name": {"$match": "lib-*"}}).offset(3).sort({"$asc": ["name"]}))",
       {"lib-d", "lib-e"}},
      {"limit 0 is no limit",
       R"(packages.find({"package_type": "npm"}).sort({"$asc": ["name"]}).limit(0))",
       {"lib-a", "lib-b", "lib-c", "lib-d", "lib-e", "secret-x"}},
      {"an unreadable sort answers unsorted", R"(PACKAGES.find({"name": "lib-b"}).sort(name))", {"lib-b"}},
      {"$or with a field named twice",
       R"(packages.find({"$or": [{"name": "lib-a"}, {"name": "lib-e"}]}).sort({"$asc": ["name"]}))",
       {"lib-a", "lib-e"}},
      {"$or with a field named twice beside $and",
       R"(packages.find({"$or": [{"name": "lib-a"}, {"name": "secret-x"}], "description": "the package secret-x"}))",
       {"secret-x"}},
      {"a checksum beside a name",
       R"(packages.find({"name": "lib-a", "checksum": ")" + std::string(64, 'e') + R"("}))",
       {"lib-a"}},
      {"a checksum beside a name that the checksum does not have",
       R"(packages.find({"name": "lib-a", "checksum": ")" + std::string(64, 'a') + R"("}))",
       {}},
      {"versions", R"(Versions.find({"name": "1.0.0", "package.pkgid": "npm://lib-c"}))", {"1.0.0@npm://lib-c"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = Search(k.query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Names(), k.names) << a.body;
    EXPECT_EQ(a.Json()["count"], k.names.size());
    EXPECT_EQ(a.Json()["exhausted"], false);
  }
  EXPECT_TRUE(env_->log().Has("Could not parse sort part (name) of query")) << env_->log().All();

  // The projection: the versions only when included.
  auto bare = Search(R"(packages.find({"name": "lib-a"}))").Json();
  EXPECT_FALSE(bare["results"][0].contains("versions")) << bare;
  auto with = Search(R"(packages.find({"name": "lib-a"}).include(versions, "versions"))").Json();
  ASSERT_TRUE(with["results"][0].contains("versions")) << with;
  EXPECT_EQ(with["results"][0]["versions"][0]["name"], "1.0.0");
}

TEST_F(SearchHandlerTest, APartialReaderGetsOnlyWhatItMayRead) {
  ASSERT_NO_FATAL_FAILURE(Store());
  auto all = Search(R"(packages.find({"package_type": "npm"}).sort({"$asc": ["name"]}))", "alice");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Names(), (Names{"lib-a", "lib-b", "lib-c", "lib-d", "lib-e"}));
  EXPECT_EQ(all.Json()["exhausted"], false);
  auto secret = Search(R"(packages.find({"name": "secret-x"}))", "alice");
  EXPECT_EQ(secret.Names(), Names{});
  auto versions = Search(R"(versions.find({"package.pkgid": "npm://secret-x"}))", "alice");
  EXPECT_EQ(versions.Names(), Names{});

  // Pages of one row with two reads allowed: the unreadable rows in front
  // use up the reads while the store still holds a readable one.
  for (const char* n : {"aa-1", "aa-2"}) ASSERT_NO_FATAL_FAILURE(Add(Package(n, "secret")));
  auto paged = Search(R"(packages.find({"package_type": "npm"}).sort({"$asc": ["name"]}).limit(1))", "alice");
  ASSERT_EQ(paged.status, 200) << paged.body;
  EXPECT_EQ(paged.Names(), Names{});
  EXPECT_EQ(paged.Json()["exhausted"], true) << paged.body;
  EXPECT_EQ(paged.Json()["count"], 0);
}

TEST_F(SearchHandlerTest, RefusalsAndFailuresAnswerTheErrorBody) {
  ASSERT_NO_FATAL_FAILURE(Store());
  const std::string parse = "Could not parse request";
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string cause;
    std::string message;  // at the default trace level; a prefix
  };
  const Case cases[] = {
      {"a query past 1 MiB", R"(packages.find({"name": ")" + std::string(1 << 20, 'a') + R"("}))", 400, parse,
       "failed parsing request body: query longer than 1048576 bytes"},
      {"no find part", "packages.limit(1)", 400, parse, "failed parsing search query: query must have \"find\" part"},
      {"find over several lines", "packages.find({\n\"name\": \"a\"})", 400, parse,
       "failed parsing search query: query must have \"find\" part"},
      {"empty find", "packages.find( {} )", 400, parse, "failed parsing search query: empty find query '{}'"},
      {"files", R"(files.find({"name": "a"}))", 400, parse, "Incomplete request. No entity called files"},
      {"find that is no object", R"(packages.find({"name": "it's"}).limit(1))", 400, parse,
       "failed parsing search query: invalid JSON text"},
      {"$or holding an object", R"(packages.find({"$or": {"name": "a"}}))", 400, parse,
       ": failed parsing search query"},
      {"$or holding a number", R"(versions.find({"$or": [1]}))", 400, parse, ": failed parsing search query"},
      {"a field the package lacks", R"(packages.find({"nosuch": 1}))", 400, parse,
       "Error while trying to find packages: invalid field requested"},
      {"a field the version lacks", R"(versions.find({"tags.nosuch": 1}))", 400, parse,
       "Error while trying to find versions: invalid field requested"},
      {"a comparison with null", R"(packages.find({"name": {"$gt": null}}))", 400, parse,
       "Error while trying to find packages: unusable value for field name"},
      {"a NUL in a text (no store holds one)", R"(packages.find({"name": {"$match": "lib-a\u0000"}}))", 400, parse,
       "Error while trying to find packages: unusable value for field name"},
      {"a list inside a list", R"(versions.find({"name": [["1.0.0"]]}))", 400, parse,
       "Error while trying to find versions: unusable value for field name"},
      {"a sort column that is no column", R"(packages.find({"name": "a"}).sort({"$asc": ["nosuch"]}))", 400, parse,
       "Error while trying to find packages"},
      // Times are epoch milliseconds; the engines disagree on anything else.
      {"a date that is no number", R"(packages.find({"created": {"$gt": "yesterday"}}))", 400, parse,
       "Error while trying to find packages: unusable value for field created"},
      {"a date as a calendar text", R"(versions.find({"modified": "2024-01-01"}))", 400, parse,
       "Error while trying to find versions: unusable value for field modified"},
      {"a date that is a flag", R"(versions.find({"created": {"$lt": true}}))", 400, parse,
       "Error while trying to find versions: unusable value for field created"},
      {"a date with a fraction", R"(packages.find({"modified": {"$gte": -1.5}}))", 400, parse,
       "Error while trying to find packages: unusable value for field modified"},
      {"a count that is no number", R"(packages.find({"stats.download_count": {"$gte": "many"}}))", 400, parse,
       "Error while trying to find packages: unusable value for field download_count"},
      {"a date among alternatives", R"(packages.find({"$or": [{"created": 1}, {"created": "x"}]}))", 400, parse,
       "Error while trying to find packages: unusable value for field created"},
      {"a pattern on a size", R"(versions.find({"version_size": {"$match": "1*"}}))", 400, parse,
       "Error while trying to find versions: unusable value for field version_size, which holds integers"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = Search(k.query);
    EXPECT_EQ(a.status, k.status) << a.body;
    auto j = a.Json();
    ASSERT_TRUE(j.is_object()) << a.body;
    EXPECT_EQ(j.size(), 2u) << a.body;
    EXPECT_EQ(j["cause"], k.cause);
    EXPECT_EQ(j["message"].get<std::string>().substr(0, k.message.size()), k.message) << a.body;
  }
  EXPECT_TRUE(env_->log().Has("Cannot query files, no entity called files")) << env_->log().All();
  EXPECT_EQ(Search(R"(packages.find({"name": "a"}))", "nobody").status, 401);
  EXPECT_EQ(Search("", "zvdp", "disabled").Json()["message"], "");

  // The store fails: 500, nothing retried.
  ASSERT_NO_FATAL_FAILURE(Exec("ALTER TABLE md_packages RENAME TO md_packages_gone"));
  auto failed = Search(R"(packages.find({"name": "lib-a"}))");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.Json()["cause"], "Internal error while processing request");
  EXPECT_EQ(failed.Json()["message"].get<std::string>().rfind("Error while trying to find packages: ", 0), 0u)
      << failed.body;
  EXPECT_TRUE(env_->log().Has("Package search failed, error querying packages")) << env_->log().All();
}

TEST_F(SearchHandlerTest, DatesAreIntegersOrTextsOfIntegers) {
  ASSERT_NO_FATAL_FAILURE(Store());
  for (const char* q : {R"(packages.find({"created": {"$gt": 0}, "name": "lib-a"}))",
                        R"(packages.find({"created": {"$gt": "0"}, "name": "lib-a"}))",
                        R"(packages.find({"modified": {"$gte": "-1"}, "name": "lib-a"}))",
                        R"(packages.find({"$or": [{"created": 0}, {"created": {"$gt": 1}}], "name": "lib-a"}))"}) {
    SCOPED_TRACE(q);
    auto a = Search(q);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Names(), Names{"lib-a"});
  }
}

// A large "$or" is one IN list per field, or a tree of alternatives that
// nests only as deep as the logarithm of their number; a query with more
// values than the engine takes in one statement is refused for it.
TEST_F(SearchHandlerTest, LargeAlternativesAreAnsweredOrRefusedForTheEnginesLimits) {
  ASSERT_NO_FATAL_FAILURE(Store());
  auto alternatives = [](int n, const std::string& each, const std::string& last) {
    std::string q = R"(packages.find({"$or": [)";
    for (int i = 0; i < n; ++i) q += fmt::format(fmt::runtime(each), i) + ",";
    return q + last + "]}).sort({\"$asc\": [\"name\"]})";
  };
  struct Case {
    const char* name;
    std::string query;
    Names names;
  } cases[] = {
      {"3000 names", alternatives(3000, R"({{"name": "none-{}"}})", R"({"name": "lib-b"})"), {"lib-b"}},
      {"3000 patterns", alternatives(3000, R"({{"name": {{"$match": "none-{}*"}}}})", R"({"name": "lib-c"})"),
       {"lib-c"}},
      {"3000 lists", alternatives(3000, R"({{"name": ["none-{}", "no"]}})", R"({"name": ["lib-d"]})"), {"lib-d"}},
      {"3000 fields of several kinds",
       alternatives(3000, R"({{"description": "none-{0}", "version.name": {{"$gt": "9{0}"}}}})", R"({"name": "lib-e"})"),
       {"lib-e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Search(c.query);
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 400);
    EXPECT_EQ(a.Names(), c.names);
  }
  // 3000 conditions that must all hold.
  std::string all = R"(packages.find({"$and": [)";
  for (int i = 0; i < 3000; ++i) all += R"({"name": {"$match": "lib-*"}},)";
  all += R"({"name": {"$match": "*-a"}}]}))";
  auto a = Search(all);
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 400);
  EXPECT_EQ(a.Names(), Names{"lib-a"});

  // 70000 values: more than any of the engines takes.
  std::string many = R"(packages.find({"$or": [)";
  for (int i = 0; i < 70000; ++i) many += R"({"name":"a"},)";
  many += R"({"name":"b"}]}))";
  auto refused = Search(many);
  EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 400);
  EXPECT_NE(refused.Json().value("message", "").find("more than the database takes in one statement"),
            std::string::npos)
      << refused.body.substr(0, 400);

  // SQLite reads no pattern longer than 50000 bytes.
  auto long_pattern = Search(R"(packages.find({"name": {"$match": ")" + std::string(60000, 'a') + R"(*"}}))");
  if (kDialect == Dialect::kSqlite) {
    EXPECT_EQ(long_pattern.status, 400) << long_pattern.body.substr(0, 400);
    EXPECT_NE(long_pattern.Json().value("message", "").find("longer than the database takes"), std::string::npos)
        << long_pattern.body.substr(0, 400);
  } else {
    EXPECT_EQ(long_pattern.status, 200) << long_pattern.body.substr(0, 400);
  }
}

// A search whose answer may hold at most three results.
class SearchBudgetTest : public SearchHandlerTest {
 protected:
  void Adjust(model::Config& c) override { c.Api.MaxSearchRows = 3; }
};

TEST_F(SearchBudgetTest, AnAnswerPastTheBudgetIsRefusedNamingTheSetting) {
  ASSERT_NO_FATAL_FAILURE(Store());
  struct Case {
    const char* name;
    std::string query;
    std::string token;
    std::optional<Names> names;  // none: refused
  } cases[] = {
      {"no limit", R"(packages.find({"package_type": "npm"}).limit(0))", "zvdp", std::nullopt},
      {"no limit part: 1000", R"(packages.find({"package_type": "npm"}))", "zvdp", std::nullopt},
      {"a limit past the budget", R"(packages.find({"package_type": "npm"}).limit(50))", "zvdp", std::nullopt},
      {"a partial reader's five", R"(versions.find({"name": "1.0.0"}).limit(0))", "alice", std::nullopt},
      {"the budget itself", R"(packages.find({"package_type": "npm"}).sort({"$asc": ["name"]}).limit(3))", "zvdp",
       Names{"lib-a", "lib-b", "lib-c"}},
      {"fewer than the budget without a limit",
       R"(packages.find({"$or": [{"name": "lib-b"}, {"name": "lib-a"}]}).sort({"$asc": ["name"]}).limit(0))", "zvdp",
       Names{"lib-a", "lib-b"}},
      {"a partial reader within the budget",
       R"(packages.find({"package_type": "npm"}).sort({"$desc": ["name"]}).limit(2))", "alice",
       Names{"lib-e", "lib-d"}},
      {"an offset past the rows", R"(packages.find({"package_type": "npm"}).sort({"$asc": ["name"]}).offset(4))",
       "zvdp", Names{"lib-e", "secret-x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Search(c.query, c.token);
    if (c.names) {
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.Names(), *c.names);
      continue;
    }
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.Json()["cause"], "Could not parse request");
    EXPECT_EQ(a.Json()["message"],
              "the answer would hold more than 3 results, the most that metadata.api.maxSearchRows allows: give a "
              "limit of at most 3")
        << a.body;
  }
}

// Seeded random texts and byte mutations of query texts: every answer is
// 200 or 400 with a JSON body.
TEST_F(SearchHandlerTest, GeneratedInputIsAnsweredWith200Or400) {
  ASSERT_NO_FATAL_FAILURE(Add(Package("lib-a", "libs")));
  const std::vector<std::string> seeds = {
      R"(packages.find({"name": {"$match": "lib*"}}).include(versions).sort({"$asc": ["name"]}).limit(20))",
      R"(versions.find({"$or": [{"name": "1.0.0"}, {"name": "2"}], "license.name": "MIT"}).offset(1))",
      R"(packages.find({"name": "a)b(", "checksum": "c0ffee"}).include(licenses, tags, "tags").limit(x))",
      R"(x packages . find ( {"$and": [{"tag.name": "t"}]} ) . sort ( {"$desc": ["created"]} ) . limit ( -5 ))",
      R"(Versions.find({"name": "it's"}).offset(0))",
      R"(packages.find({"stats.download_count": {"$gt": 3, "$lte": 9}}).include(stats))",
      R"(packages.find({"description": "a\u0000", "stats.download_count": {"$gt": 1e400}, "name": [1, true, null]}))",
      R"(versions.find({"$or": [{"files.sha256": "e"}, {"size": -99999999999999999999}]}).sort({"$desc": ["version_size"]}))",
  };
  const std::string alphabet = "packgesvrionfdlumt.(){}[]\"':,$ \n\t-_0123456789*?";
  std::mt19937 rng(20261218);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int found = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string q;
    if (i % 4 == 0) {
      const std::size_t len = pick(80);
      for (std::size_t k = 0; k < len; ++k) q += alphabet[pick(alphabet.size())];
    } else {
      q = seeds[pick(seeds.size())];
      const std::size_t edits = 1 + pick(4);
      for (std::size_t e = 0; e < edits && !q.empty(); ++e) {
        const std::size_t at = pick(q.size());
        switch (pick(4)) {
          case 0:
            q[at] = static_cast<char>(pick(256));
            break;
          case 1:
            q.erase(at, 1);
            break;
          case 2:
            q.insert(at, 1, alphabet[pick(alphabet.size())]);
            break;
          default:
            q.insert(at, q.substr(pick(q.size()), pick(8)));
            break;
        }
      }
    }
    auto a = Search(q);
    ASSERT_TRUE(a.status == 200 || a.status == 400)
        << a.status << " for " << json(q).dump(-1, ' ', true) << ": " << a.body;
    ASSERT_TRUE(a.Json().is_object()) << a.body;
    (a.status == 200 ? found : refused)++;
  }
  // Both kinds of answer were met: the mutations reach the store too.
  EXPECT_GT(found, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace zv::metadata::rest::handlers::search
