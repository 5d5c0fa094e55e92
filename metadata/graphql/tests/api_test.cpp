// The endpoint over SQLite: pagination and cursors, the redaction of
// errors, the nested fields with their loaders, the statement count of a
// page, the page of the editor and introspection.
#include <gtest/gtest.h>

#include <atomic>

#include <set>

#include <fmt/format.h>

#include "metadata/graphql/relay.h"
#include "metadata/graphql/tests/fixture.h"

namespace zv::metadata::graphql {
namespace {

using base::db::Dialect;
using testing::Answer;
using testing::Api;

std::int64_t CursorNumber(const nlohmann::json& cursor) {
  auto n = PaginationCursorToOffset(cursor.get<std::string>());
  EXPECT_TRUE(n.has_value());
  return n.value_or(-1);
}

std::vector<std::string> Names(const Answer& a, const std::string& root = "packages") {
  std::vector<std::string> out;
  for (const auto& e : a.body["data"][root]["edges"]) out.push_back(e["node"]["name"].get<std::string>());
  return out;
}

// 25 packages pkg01..pkg25 (ids 1..25), each with version id*1000+1.
class PagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(api_.Open(Dialect::kSqlite));
    for (int i = 1; i <= 25; ++i) {
      api_.Package(i, fmt::format("pkg{:02}", i));
      api_.Version(i * 1000 + 1, i, "1.0");
    }
  }
  Answer Page(const std::string& args, bool admin = true) {
    return api_.Post(fmt::format("{{ packages(filter: {{name: \"pkg*\"}}, orderBy: {{field: NAME, direction: ASC}}{}) "
                                 "{{ edges {{ cursor node {{ name }} }} pageInfo {{ hasNextPage endCursor }} }} }}",
                                 args),
                     nullptr, admin);
  }
  Api api_;
};

TEST_F(PagingTest, FirstBoundsThePage) {
  struct Case {
    std::string first;
    std::size_t edges;
    bool has_next;
  } cases[] = {{"", 25, false}, {", first: 0", 25, false}, {", first: -1", 25, false},
               {", first: 500", 25, false}, {", first: 10", 10, true}, {", first: 25", 25, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto a = Page(c.first);
    ASSERT_EQ(a.status, 200) << a.text;
    const auto& conn = a.body["data"]["packages"];
    ASSERT_EQ(conn["edges"].size(), c.edges);
    EXPECT_EQ(conn["pageInfo"]["hasNextPage"], c.has_next);
    for (std::size_t i = 0; i < c.edges; ++i) EXPECT_EQ(CursorNumber(conn["edges"][i]["cursor"]), i + 1);
    EXPECT_EQ(CursorNumber(conn["pageInfo"]["endCursor"]), static_cast<std::int64_t>(c.edges));
  }
}

TEST_F(PagingTest, EndCursorContinuesAndAnEmptyPageKeepsIt) {
  auto first = Page(", first: 10");
  auto end = first.body["data"]["packages"]["pageInfo"]["endCursor"].get<std::string>();
  auto next = Page(fmt::format(", first: 10, after: \"{}\"", end));
  ASSERT_EQ(next.status, 200) << next.text;
  EXPECT_EQ(Names(next).front(), "pkg11");
  EXPECT_EQ(CursorNumber(next.body["data"]["packages"]["edges"][0]["cursor"]), 11);

  auto last = Page(fmt::format(", after: \"{}\"", EncodeCursor("Package", 25)));
  ASSERT_EQ(last.status, 200) << last.text;
  EXPECT_TRUE(last.body["data"]["packages"]["edges"].empty());
  EXPECT_EQ(last.body["data"]["packages"]["pageInfo"]["hasNextPage"], false);
  EXPECT_EQ(CursorNumber(last.body["data"]["packages"]["pageInfo"]["endCursor"]), 25);

  auto none = api_.Post(R"({ packages(filter: {name: "nothing"}) { pageInfo { hasNextPage endCursor } } })");
  EXPECT_EQ(none.body["data"]["packages"]["pageInfo"]["hasNextPage"], false);
  EXPECT_TRUE(none.body["data"]["packages"]["pageInfo"]["endCursor"].is_null());

  // A cursor of another kind serves as well.
  auto other = Page(fmt::format(", first: 1, after: \"{}\"", EncodeCursor("Version", 3)));
  EXPECT_EQ(Names(other), std::vector<std::string>{"pkg04"});

  auto bad = Page(", after: \"%%%\"");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body["errors"][0]["message"].get<std::string>().find(
                "syntax error for resolver 'packages': failed parsing pagination cursor as number ("),
            std::string::npos)
      << bad.text;
}

TEST_F(PagingTest, AReaderOfEveryOtherPackagePagesThroughEachOnce) {
  api_.permissions->readable = [](std::int64_t id) { return id % 2 == 0; };
  for (int first : {1, 3, 5, 12}) {
    SCOPED_TRACE(first);
    std::vector<std::string> seen;
    std::string after;
    for (int round = 0; round < 40; ++round) {
      auto a = Page(fmt::format(", first: {}{}", first, after.empty() ? "" : ", after: \"" + after + "\""), false);
      ASSERT_EQ(a.status, 200) << a.text;
      const auto& conn = a.body["data"]["packages"];
      ASSERT_LE(conn["edges"].size(), static_cast<std::size_t>(first));
      for (const auto& n : Names(a)) seen.push_back(n);
      if (!conn["pageInfo"]["hasNextPage"].get<bool>()) break;
      after = conn["pageInfo"]["endCursor"].get<std::string>();
    }
    std::vector<std::string> want;
    for (int i = 2; i <= 25; i += 2) want.push_back(fmt::format("pkg{:02}", i));
    EXPECT_EQ(seen, want);
  }
  // Versions are filtered the same way, within a package too.
  auto a = api_.Post(R"({ versions(filter: {name: "1.0"}) { edges { node { name package { name } } } } })", nullptr,
                     false);
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["data"]["versions"]["edges"].size(), 12u);
  auto odd = api_.Post(R"({ packages(filter: {name: "pkg03"}) { edges { node { name } } } })", nullptr, false);
  EXPECT_TRUE(odd.body["data"]["packages"]["edges"].empty());
}

// Lists, records and their empty forms, through the loaders.
class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(api_.Open(Dialect::kSqlite));
    api_.Package(1, "full", "npm", 1000, "2.0");
    api_.Package(2, "bare");
    api_.PackageTag(1, "web");
    api_.License("MIT", std::nullopt);
    api_.PackageLicense(1, "MIT");
    api_.PackageStats(1, 3000000000);
    api_.Version(1001, 1, "1.0", 10);
    api_.Version(1002, 1, "2.0");
    api_.VersionLicense(1001, "MIT");
    api_.Repo(1, "libs");
    api_.Repo(2, "secret-libs");
    api_.VersionRepo(1001, 1, std::nullopt);
    api_.VersionRepo(1001, 2, "s/x");
    api_.File(11, 1001, "a.tgz");
  }
  Api api_;
};

TEST_F(NodesTest, PackageFieldsAndEmptyForms) {
  auto a = api_.Post(R"({ packages(filter: {name: "*"}, orderBy: {field: NAME, direction: DESC}) { edges { node {
      name created versionsCount latestVersion description tags
      licenses { name description url source modified } properties { name } qualifiers { name } sources { name }
      stats { downloads followers } vulnerabilities { high skipped }
      versions { name size } } } } })");
  ASSERT_EQ(a.status, 200) << a.text;
  const auto& full = a.body["data"]["packages"]["edges"][0]["node"];
  const auto& bare = a.body["data"]["packages"]["edges"][1]["node"];
  EXPECT_EQ(full["name"], "full");
  EXPECT_EQ(full["created"], "1970-01-01T00:00:01Z");
  EXPECT_EQ(full["versionsCount"], 2);
  EXPECT_EQ(full["tags"], nlohmann::json({"web"}));
  // A package license without a stored description reports empty text.
  EXPECT_EQ(full["licenses"][0]["description"], "");
  EXPECT_EQ(full["licenses"][0]["url"], "");
  EXPECT_EQ(full["stats"]["downloads"], 2147483647);
  EXPECT_EQ(full["vulnerabilities"]["high"], 0);
  EXPECT_EQ(full["versions"].size(), 2u);
  EXPECT_TRUE(full["description"].is_null());

  for (const char* list : {"tags", "licenses", "properties", "qualifiers", "sources", "versions"}) {
    SCOPED_TRACE(list);
    EXPECT_TRUE(bare[list].is_array());
    EXPECT_TRUE(bare[list].empty());
  }
  EXPECT_EQ(bare["versionsCount"], 0);
  EXPECT_EQ(bare["stats"]["downloads"], 0);
  EXPECT_EQ(bare["stats"]["followers"], 0);
}

TEST_F(NodesTest, VersionFieldsReposAndPackage) {
  auto a = api_.Post(R"({ versions(filter: {name: "1.0"}) { edges { node {
      name size licenses { name description url } repos { name leadFilePath }
      files { name size mimeType targetArch versions { name } }
      stats { downloadCount } vulnerabilities { low } package { name } } } } })",
                     nullptr, false);
  ASSERT_EQ(a.status, 200) << a.text;
  const auto& v = a.body["data"]["versions"]["edges"][0]["node"];
  EXPECT_EQ(v["size"], "10");
  // A version license without description or URL reports null for them.
  EXPECT_TRUE(v["licenses"][0]["description"].is_null());
  EXPECT_TRUE(v["licenses"][0]["url"].is_null());
  // The secret repository is not readable for this caller.
  ASSERT_EQ(v["repos"].size(), 1u);
  EXPECT_EQ(v["repos"][0]["name"], "libs");
  EXPECT_TRUE(v["repos"][0]["leadFilePath"].is_null());
  EXPECT_EQ(v["files"][0]["name"], "a.tgz");
  EXPECT_TRUE(v["files"][0]["mimeType"].is_null());
  EXPECT_TRUE(v["files"][0]["targetArch"].is_null());
  EXPECT_EQ(v["files"][0]["versions"][0]["name"], "1.0");
  EXPECT_EQ(v["stats"]["downloadCount"], 0);
  EXPECT_EQ(v["package"]["name"], "full");

  auto admin = api_.Post(R"({ versions(filter: {name: "1.0"}) { edges { node { repos { name } } } } })");
  EXPECT_EQ(admin.body["data"]["versions"]["edges"][0]["node"]["repos"].size(), 2u);
  auto unsized = api_.Post(R"({ versions(filter: {name: "2.0"}) { edges { node { size } } } })");
  EXPECT_EQ(unsized.body["data"]["versions"]["edges"][0]["node"]["size"], "");
}

TEST_F(NodesTest, AliasesWithDifferentVersionFiltersDiffer) {
  auto a = api_.Post(R"({ packages(filter: {name: "full"}) { edges { node {
      one: versions(filter: {name: "1.*"}) { name }
      two: versions(filter: {name: "2.*"}) { name }
      all: versions { name } } } } })");
  ASSERT_EQ(a.status, 200) << a.text;
  const auto& n = a.body["data"]["packages"]["edges"][0]["node"];
  EXPECT_EQ(n["one"], nlohmann::json::parse(R"([{"name": "1.0"}])"));
  EXPECT_EQ(n["two"], nlohmann::json::parse(R"([{"name": "2.0"}])"));
  EXPECT_EQ(n["all"].size(), 2u);

  auto bad = api_.Post(R"({ packages(filter: {name: "full"}) { edges { node { name versions(filter: {}) { name } } } } })");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["errors"][0]["message"],
            "syntax error for resolver 'packages.edges.0.node.versions': one filter must be specified");
  EXPECT_EQ(bad.body["data"]["packages"]["edges"][0]["node"]["name"], "full");
}

TEST(BatchTest, EveryPackageOfABigPageGetsItsVersions) {
  model::Config config;
  config.Api.Pagination.MaxPageSize = 300;
  Api api;
  ASSERT_NO_FATAL_FAILURE(api.Open(Dialect::kSqlite, config));
  for (int i = 1; i <= 201; ++i) {
    api.Package(i, fmt::format("p{:03}", i));
    for (int v = 1; v <= 3; ++v) api.Version(i * 1000 + v, i, fmt::format("{}.0", v));
  }
  auto a = api.Post(R"({ packages(filter: {name: "*"}, first: 300) { edges { node { name versions { name } } } } })");
  ASSERT_EQ(a.status, 200) << a.text.substr(0, 500);
  const auto& edges = a.body["data"]["packages"]["edges"];
  ASSERT_EQ(edges.size(), 201u);
  for (const auto& e : edges) EXPECT_EQ(e["node"]["versions"].size(), 3u) << e["node"]["name"];
}

// 200 packages, each with one version holding one file and one license.
TEST(BatchTest, APageCostsOneStatementPerLoaderPer200Keys) {
  platform::graphql::LoaderOptions slow;
  // Only the capacity closes a full batch: long enough for a page of 200 to
  // queue all its keys on a slow (sanitized, loaded) machine.
  slow.window = std::chrono::milliseconds(3000);
  Api api;
  ASSERT_NO_FATAL_FAILURE(api.Open(Dialect::kSqlite, {}, slow));
  api.License("MIT", "the MIT license");
  for (int i = 1; i <= 200; ++i) {
    api.Package(i, fmt::format("p{:03}", i));
    api.PackageLicense(i, "MIT");
    api.Version(i * 1000 + 1, i, "1.0");
    api.VersionLicense(i * 1000 + 1, "MIT");
    api.File(i, i * 1000 + 1, fmt::format("f{}.tgz", i));
  }
  for (int first : {200, 50}) {
    SCOPED_TRACE(first);
    api.recording->Reset();
    auto a = api.Post(fmt::format(R"({{ packages(filter: {{name: "*"}}, first: {}) {{ edges {{ node {{
        licenses {{ name }} versions {{ name licenses {{ name }} files {{ name }} }} }} }} }} }})",
                                  first));
    ASSERT_EQ(a.status, 200) << a.text.substr(0, 500);
    ASSERT_EQ(a.body["data"]["packages"]["edges"].size(), static_cast<std::size_t>(first));
    // The page, package licenses, versions, version licenses and files.
    EXPECT_EQ(api.recording->Queries(), 5u);
  }
}

// `{ packages ... { versions { package { versions ... name` with `levels`
// versions fields: each level as many times wider as the package has
// versions.
std::string FanOut(int levels) {
  std::string q = R"({ packages(filter: {name: "*"}) { edges { node { )";
  for (int i = 0; i < levels; ++i) q += i == 0 ? "versions { " : "package { versions { ";
  return q + "name" + std::string(2 * levels - 1, '}') + " } } } }";
}

TEST(BudgetTest, AResultPastTheBudgetIsRefusedNamingItsSetting) {
  struct Case {
    const char* name;
    std::int64_t nodes, bytes;
    int levels;
    const char* refused;  // the setting, or nothing
  } cases[] = {
      {"the default budget", 0, 0, 2, nullptr},
      {"a fan-out past the default budget", 0, 0, 4, "metadata.api.maxResultNodes"},
      {"fewer positions", 1000, 0, 2, "metadata.api.maxResultNodes"},
      {"fewer bytes", 0, 1000, 2, "metadata.api.maxResponseBytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Config config;
    config.Api.MaxResultNodes = c.nodes;
    config.Api.MaxResponseBytes = c.bytes;
    Api api;
    ASSERT_NO_FATAL_FAILURE(api.Open(Dialect::kSqlite, config));
    api.Package(1, "p1");
    for (int v = 1; v <= 50; ++v) api.Version(1000 + v, 1, fmt::format("1.{}", v));
    std::atomic<int> checked{0};
    api.permissions->readable = [&](std::int64_t) {
      ++checked;
      return true;
    };
    auto a = api.Post(FanOut(c.levels), nullptr, /*admin=*/false);
    if (c.refused == nullptr) {
      ASSERT_EQ(a.status, 200) << a.text.substr(0, 300);
      EXPECT_EQ(a.body["data"]["packages"]["edges"][0]["node"]["versions"][49]["package"]["versions"].size(), 50u);
      // The package's versions are made readable nodes once, however often
      // the document reaches the package: 1 package and 50 versions.
      EXPECT_EQ(checked.load(), 51);
      continue;
    }
    EXPECT_EQ(a.status, 400) << a.text.substr(0, 300);
    EXPECT_FALSE(a.body.contains("data")) << a.text.substr(0, 300);
    ASSERT_EQ(a.body["errors"].size(), 1u) << a.text.substr(0, 300);
    const std::string message = a.body["errors"][0]["message"];
    EXPECT_NE(message.find(c.refused), std::string::npos) << message;
  }
}

// SQLite reads no LIKE pattern past 50,000 bytes: a longer one would fail
// the store (500); it is the caller's, and refused as such on every engine.
TEST(PatternTest, APatternPastTenThousandBytesIsRefused) {
  Api api;
  ASSERT_NO_FATAL_FAILURE(api.Open(Dialect::kSqlite));
  api.Package(1, "p1");
  const std::string query = R"(query($p: CaseSensitivePattern) { packages(filter: {name: $p}) { edges { node { name } } } })";
  auto within = api.Post(query, {{"p", std::string(9999, '_') + "*"}});
  EXPECT_EQ(within.status, 200) << within.text.substr(0, 300);
  for (const std::string& p : {std::string(10001, 'a'), std::string(30000, '%')}) {
    auto refused = api.Post(query, {{"p", p}});
    EXPECT_EQ(refused.status, 400) << refused.text.substr(0, 300);
    EXPECT_NE(refused.text.find("a pattern is at most 10000 bytes"), std::string::npos) << refused.text.substr(0, 300);
  }
}

TEST(RedactionTest, ErrorsAreShownOrHiddenByKind) {
  Api api;
  ASSERT_NO_FATAL_FAILURE(api.Open(Dialect::kSqlite));
  for (int i = 1; i <= 4; ++i) {
    api.Package(i, fmt::format("p{}", i));
    api.Version(i * 1000 + 1, i, "1.0");
  }
  struct Case {
    std::string query;
    int status;
    std::string message;
    bool locations;
  } cases[] = {
      {R"({ packages(filter: {}) { edges { cursor } } })", 400,
       "syntax error for resolver 'packages': one filter must be specified", false},
      {R"({ packages(filter: {tags: {}}) { edges { cursor } } })", 400,
       "syntax error for resolver 'packages': tag filter is not valid (one of 'empty' and 'patterns' must be "
       "provided)",
       false},
      {R"({ files(filter: {}) { edges { cursor } } })", 500,
       "failed fetching data for resolver 'files': see logs for details", false},
      {R"({ files(filter: {sizeMin: "1.5"}) { edges { cursor } } })", 500,
       "failed fetching data for resolver 'files': see logs for details", false},
      {R"({ versions(filter: {sizeMin: "12k"}) { edges { cursor } } })", 400,
       "syntax error for resolver 'versions': sizeMin is not valid (strconv.ParseInt: parsing \"12k\": invalid "
       "syntax)",
       false},
      {R"({ packages(filter: {name: "*"}) { edges { node { nope } } } })", 400, "", true},
      {"{ packages(", 400, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = api.Post(c.query);
    EXPECT_EQ(a.status, c.status) << a.text;
    ASSERT_TRUE(a.body["errors"].is_array()) << a.text;
    const auto& e = a.body["errors"][0];
    if (!c.message.empty()) {
      EXPECT_EQ(e["message"], c.message);
    }
    EXPECT_EQ(e.contains("locations"), c.locations) << a.text;
    EXPECT_FALSE(e.contains("path"));
  }
  EXPECT_TRUE(api.loggers->logger->Has("Failed fetching data for resolver 'files': one filter must be specified"))
      << api.loggers->logger->All();

  // The store fails while the versions of the page are loaded.
  api.Execute("ALTER TABLE md_versions RENAME TO md_versions_gone");
  auto a = api.Post(R"({ packages(filter: {name: "*"}) { edges { node { name versions { name } } } } })");
  EXPECT_EQ(a.status, 500) << a.text;
  std::set<std::string> messages;
  for (const auto& e : a.body["errors"]) {
    messages.insert(e["message"].get<std::string>());
    EXPECT_FALSE(e.contains("locations"));
  }
  EXPECT_TRUE(messages.count(
      "failed fetching data for resolver 'packages.edges.2.node.versions': see logs for details"))
      << a.text;
  EXPECT_TRUE(a.body["data"]["packages"]["edges"][2]["node"]["versions"].is_null());
  EXPECT_EQ(a.body["data"]["packages"]["edges"][2]["node"]["name"], "p3");
  EXPECT_TRUE(api.loggers->logger->Has("warn Failed fetching data for resolver 'packages.edges.2.node.versions': "))
      << api.loggers->logger->All();
}

TEST(EndpointTest, ThePageLoadsItsEditorFromACdnOnlyWhenAsked) {
  model::Config config;
  config.Graphiql.Cdn = true;
  Api api;
  ASSERT_NO_FATAL_FAILURE(api.Open(Dialect::kSqlite, config));
  auto page = api.GetPage();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text.find("src=\"https://cdn.jsdelivr.net/npm/react@15.5.4/dist/react.min.js\""), std::string::npos);
  EXPECT_EQ(page.text.find("api-docs/graphiql"), std::string::npos);
}

TEST(EndpointTest, BodiesPageDepthAndIntrospection) {
  Api api;
  ASSERT_NO_FATAL_FAILURE(api.Open(Dialect::kSqlite));
  struct Case {
    std::string body;
    std::string message;
  } bodies[] = {
      {"not json", "failed unmarshalling request body: "},
      {"[1, 2]", "failed unmarshalling request body: the request body is not a JSON object"},
      {R"({"query": 5})", "failed unmarshalling request body: member \"query\" is not a text"},
      {R"({"query": "{ __typename }", "variables": {"v": )" + std::string(100, '[') + std::string(100, ']') + "}}",
       "failed unmarshalling request body: the request body nests deeper than 64 levels"},
      {R"({"query": "{ __typename }", "variables": [1]})",
       "failed unmarshalling request body: member \"variables\" is not a JSON object"},
  };
  for (const auto& c : bodies) {
    SCOPED_TRACE(c.body);
    auto a = api.PostRaw(c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["cause"], "Could not parse request");
    EXPECT_EQ(a.body["message"].get<std::string>().rfind(c.message, 0), 0u) << a.text;
  }

  // The error body follows "trace" as on every other route: stacks and
  // function names for administrators only.
  struct Trace {
    std::string trace;
    bool admin;
    std::string shows;  // "stack", "function", "text" or "nothing"
  } traces[] = {
      {"debug", true, "stack"},  {"debug", false, "text"}, {"error", true, "function"},
      {"error", false, "text"},  {"Debug", true, "text"},  {"disabled", true, "nothing"},
  };
  for (const auto& t : traces) {
    SCOPED_TRACE(t.trace + (t.admin ? " as administrator" : " as user"));
    auto a = api.PostRaw("not json", t.admin, "/api/v1/query?trace=" + t.trace);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["cause"], "Could not parse request");
    ASSERT_TRUE(a.body["message"].is_string()) << a.text;
    const std::string message = a.body["message"];
    if (t.shows == "nothing") {
      EXPECT_EQ(message, "");
      continue;
    }
    EXPECT_EQ(message.rfind("failed unmarshalling request body: ", 0), 0u) << message;
    EXPECT_EQ(message.find(", Stacktrace: ") != std::string::npos, t.shows == "stack") << message;
    EXPECT_EQ(message.back() == ']', t.shows == "function") << message;
  }

  auto page = api.GetPage();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_NE(page.text.find("Please provide JWT authentication"), std::string::npos);
  // Its editor comes from the service, beside the API description viewer.
  EXPECT_NE(page.text.find("src=\"../../../api-docs/graphiql/graphiql@0.10.2/graphiql.min.js\""), std::string::npos);
  EXPECT_EQ(page.text.find("https://"), std::string::npos);

  // packages, edges, node, then versions and package in turn.
  auto deep = [](int depth) {
    std::string q = "{ packages(filter: {name: \"*\"}) { edges { node { ";
    std::string close = " } } } }";
    for (int d = 4; d < depth; ++d) {
      q += d % 2 == 0 ? "versions { " : "package { ";
      close += " }";
    }
    return q + "name" + close;
  };
  EXPECT_EQ(api.Post(deep(20)).status, 200);
  auto too_deep = api.Post(deep(21));
  EXPECT_EQ(too_deep.status, 400);
  EXPECT_NE(too_deep.text.find("maximum depth of 20"), std::string::npos) << too_deep.text;
  model::Config deeper;
  deeper.Api.MaxQueryDepth = 30;
  Api api30;
  ASSERT_NO_FATAL_FAILURE(api30.Open(Dialect::kSqlite, deeper));
  EXPECT_EQ(api30.Post(deep(21)).status, 200);

  auto intro = api.Post(R"(query IntrospectionQuery {
    __schema {
      queryType { name } mutationType { name } subscriptionType { name }
      types { ...FullType }
      directives { name description locations args { ...InputValue } }
    }
  }
  fragment FullType on __Type {
    kind name description
    fields(includeDeprecated: true) { name description args { ...InputValue } type { ...TypeRef } isDeprecated deprecationReason }
    inputFields { ...InputValue }
    interfaces { ...TypeRef }
    enumValues(includeDeprecated: true) { name description isDeprecated deprecationReason }
    possibleTypes { ...TypeRef }
  }
  fragment InputValue on __InputValue { name description type { ...TypeRef } defaultValue }
  fragment TypeRef on __Type { kind name ofType { kind name ofType { kind name ofType { kind name ofType { kind name
    ofType { kind name ofType { kind name ofType { kind name } } } } } } } })");
  ASSERT_EQ(intro.status, 200) << intro.text.substr(0, 500);
  EXPECT_EQ(intro.body["data"]["__schema"]["queryType"]["name"], "Query");
  bool found = false;
  for (const auto& t : intro.body["data"]["__schema"]["types"]) {
    if (t["name"] != "Package") continue;
    found = true;
    EXPECT_EQ(t["description"], "A package");
    for (const auto& f : t["fields"]) {
      if (f["name"] == "versions") {
        EXPECT_EQ(f["args"][0]["defaultValue"], "{name: \"*\"}");
      }
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zv::metadata::graphql
