// The filters and orders of the three root queries against a real store,
// where the database decides pattern matching and ordering. Built once for
// SQLite and once for PostgreSQL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "metadata/graphql/tests/fixture.h"

#ifndef ZV_GRAPHQL_DIALECT
#define ZV_GRAPHQL_DIALECT kSqlite
#endif

namespace zv::metadata::graphql {
namespace {

using testing::Answer;
using testing::Api;

// The store:
//   packages  1 lib1 (npm, tags abz, license MIT, latest 1.0.0)
//             2 libA (maven, tags ab and yz)   3 lib10 (npm; no version)
//             4 a%b  5 a_b  6 axb (npm)
//   versions  1001 1.0.0 (size 100) and 1002 2.0.0 (size 300) of lib1;
//             2001 0.1 (no size) of libA; 4001 incomplete 9.9 of a%b
//   files     11 a.tgz (10 bytes, sha256 ab12, target x86_64) in 1001,
//             12 b.tgz (500 bytes, sha256 cd34, no target) in 1002
class StoreFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(api_.Open(base::db::Dialect::ZV_GRAPHQL_DIALECT));
    api_.Package(1, "lib1", "npm", 1000, "1.0.0");
    api_.Package(2, "libA", "maven", 2000);
    api_.Package(3, "lib10", "npm", 3000);
    api_.Package(4, "a%b");
    api_.Package(5, "a_b");
    api_.Package(6, "axb");
    api_.PackageTag(1, "abz");
    api_.PackageTag(2, "ab");
    api_.PackageTag(2, "yz");
    api_.License("MIT", std::nullopt);
    api_.PackageLicense(1, "MIT");
    api_.Version(1001, 1, "1.0.0", 100);
    api_.Version(1002, 1, "2.0.0", 300);
    api_.Version(2001, 2, "0.1");
    api_.Version(4001, 4, "9.9", 1, false);
    api_.Target(1, "x86_64");
    api_.File(11, 1001, "a.tgz", 10, "ab12", 1);
    api_.File(12, 1002, "b.tgz", 500, "cd34");
  }

  // The node names of a root query's answer, in order.
  static std::vector<std::string> Names(const Answer& a, const std::string& root) {
    std::vector<std::string> out;
    const auto& edges = a.body["data"][root]["edges"];
    if (!edges.is_array()) return out;
    for (const auto& e : edges) out.push_back(e["node"]["name"].get<std::string>());
    return out;
  }

  // The query `root` with `filter` answers the nodes named `want` (sorted).
  void ExpectMatches(const std::string& root, const std::string& filter, const std::vector<std::string>& want) {
    SCOPED_TRACE(root + ": " + filter);
    auto a = api_.Post(fmt::format("{{ {}(filter: {{{}}}) {{ edges {{ node {{ name }} }} }} }}", root, filter));
    ASSERT_EQ(a.status, 200) << a.text;
    auto names = Names(a, root);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want);
  }

  Api api_;
};

using NameList = std::vector<std::string>;

TEST_F(StoreFiltersTest, PackageFilters) {
  struct Case {
    std::string filter;
    NameList names;  // sorted by name
  } cases[] = {
      {R"(name: "lib?")", {"lib1", "libA"}},
      {R"(name: "a%b")", {"a%b"}},
      {R"(name: "a_b")", {"a_b"}},
      {R"(name: "*", packageTypeIn: [])", {}},
      {R"(packageTypeIn: [MAVEN])", {"libA"}},
      {R"(tags: {empty: true})", {"a%b", "a_b", "axb", "lib10"}},
      {R"(tags: {empty: false})", {"lib1", "libA"}},
      {R"(tags: {patterns: ["a*", "*z"]})", {"lib1", "libA"}},
      {R"(tags: {patterns: ["AB*"]})", {"lib1", "libA"}},
      {R"(licenses: {patterns: ["mit"]})", {"lib1"}},
      {R"(latestVersion: "1.0*")", {"lib1"}},
      {R"(versionCountMin: 0)", {"lib1", "libA"}},
      {R"(versionCountMax: 5)", {"lib1", "libA"}},
      {R"(versionCountMin: 2)", {"lib1"}},
      {R"(createdMin: "1970-01-01T00:00:02Z", createdMax: "1970-01-01T00:00:02.5Z")", {"libA"}},
  };
  for (const auto& c : cases) ExpectMatches("packages", c.filter, c.names);
}

TEST_F(StoreFiltersTest, VersionFilters) {
  struct Case {
    std::string filter;
    NameList names;
  } cases[] = {
      {R"(sizeMin: "200")", {"2.0.0"}},
      {R"(sizeMax: "1000")", {"1.0.0", "2.0.0", "9.9"}},
      {R"(name: "?.0.0")", {"1.0.0", "2.0.0"}},
      {R"(vulnerabilities: [])", {}},
  };
  for (const auto& c : cases) ExpectMatches("versions", c.filter, c.names);
}

TEST_F(StoreFiltersTest, FileFilters) {
  struct Case {
    std::string filter;
    NameList names;
  } cases[] = {
      {R"(sha256: "ab*")", {"a.tgz"}},
      {R"(sha256: "cd34")", {"b.tgz"}},
      {R"(sizeMin: "100")", {"b.tgz"}},
      {R"(targetArch: "X86*")", {"a.tgz"}},
      {R"(name: "*.tgz", targetDist: "*")", {}},
  };
  for (const auto& c : cases) ExpectMatches("files", c.filter, c.names);
}

TEST_F(StoreFiltersTest, Orders) {
  struct Case {
    std::string query;
    std::string root;
    NameList names;
  } cases[] = {
      {R"(packages(filter: {name: "lib*"}, orderBy: {field: NAME, direction: DESC}))", "packages",
       {"libA", "lib10", "lib1"}},
      {R"(packages(filter: {name: "lib*"}, orderBy: {field: CREATED, direction: ASC}))", "packages",
       {"lib1", "libA", "lib10"}},
      {R"(versions(filter: {name: "*"}, orderBy: {field: SIZE, direction: DESC}))", "versions", {}},
      {R"(versions(filter: {sizeMin: "50"}, orderBy: {field: SIZE, direction: ASC}))", "versions", {"1.0.0", "2.0.0"}},
      {R"(files(filter: {name: "*"}, orderBy: {field: SIZE, direction: DESC}))", "files", {"b.tgz", "a.tgz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = api_.Post("{ " + c.query + " { edges { node { name } } } }");
    ASSERT_EQ(a.status, 200) << a.text;
    if (!c.names.empty()) {
      EXPECT_EQ(Names(a, c.root), c.names);
    }
  }
}

}  // namespace
}  // namespace zv::metadata::graphql
