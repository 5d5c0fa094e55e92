// What one request may cost the metadata program as a user starts it: a
// GraphQL document whose result fans out (a package's versions, their
// package, its versions...) and one of many aliases are refused as soon as
// they pass the budget, with the memory they took given back; built once per
// engine (SQLite, and with ZV_COST_SERVER the test's own PostgreSQL or
// MariaDB server).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "metadata/e2e/node.h"

namespace zv::metadata::e2e {
namespace {

// The versions of the package the documents fan out over.
constexpr int kVersions = 120;

// The resident memory of process `pid` in KiB (VmRSS), or -1.
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// `{ packages(...) { edges { node { versions { package { versions ... name` with
// `levels` versions fields.
std::string FanOut(int levels) {
  std::string q = R"({ packages(filter: {name: "fan"}) { edges { node { )";
  for (int i = 0; i < levels; ++i) q += i == 0 ? "versions { " : "package { versions { ";
  q += "name";
  q += std::string(2 * levels - 1, '}');
  return q + " } } } }";
}

class CostTest : public MetadataNodeTest {
 protected:
  void SetUp() override {
    MetadataNodeTest::SetUp();
    std::vector<std::string> settings;
#ifdef ZV_COST_SERVER
    settings = ServerSettings(dbserver::Kind::ZV_COST_SERVER);
    ASSERT_FALSE(settings.empty());
#endif
    ASSERT_NO_FATAL_FAILURE(StartPlatform());
    ASSERT_NO_FATAL_FAILURE(StartMetadata(settings));
    ASSERT_NO_FATAL_FAILURE(MakeTokens());
    json versions = json::array();
    for (int i = 0; i < kVersions; ++i) {
      versions.push_back({{"name", "1.0." + std::to_string(i)},
                          {"repos", {{{"name", "npm-local"}, {"type", "npm"},
                                      {"lead_file_path", "fan/-/1.0." + std::to_string(i) + ".tgz"}}}}});
    }
    const json pkg = {{"pkgid", "npm://fan"}, {"name", "fan"}, {"package_type", "npm"}, {"versions", versions}};
    auto created = Api("POST", "/packages", pkg.dump(), service_);
    ASSERT_EQ(created.status, 201) << created.body;
  }

  Answer Query(const std::string& document, std::chrono::milliseconds timeout = 60s) {
    return Call(internal_port_, "POST", "/metadata/api/v1/query", json{{"query", document}}.dump(), service_, timeout);
  }

  // Sends `refused`, which the budget refuses, after `answered`, a query of
  // the same shape that it answers (so that pools, threads and statements
  // are warm): the refusal names `setting`, comes well within the HTTP
  // time-out and leaves the program's resident memory within a few MB of
  // where it was (about 60 bytes a position of the result before the budget
  // ends, 100,000 of them, and the document itself).
  void ExpectRefusedCheaply(const std::string& answered, const std::string& refused, const std::string& setting) {
    auto warm = Query(answered);
    ASSERT_EQ(warm.status, 200) << warm.body.substr(0, 300);
    ASSERT_FALSE(warm.Json().contains("errors")) << warm.body.substr(0, 300);
    const long before = ResidentKib(metadata_->Pid());
    ASSERT_GT(before, 0);
    const auto start = std::chrono::steady_clock::now();
    // Without the budget these took minutes and hundreds of megabytes.
    auto r = Query(refused, 20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(r.status, 400) << r.body.substr(0, 300);
    const json body = r.Json();
    EXPECT_FALSE(body.contains("data")) << r.body.substr(0, 300);
    ASSERT_EQ(body["errors"].size(), 1u) << r.body.substr(0, 300);
    const std::string message = body["errors"][0].value("message", "");
    EXPECT_NE(message.find(setting), std::string::npos) << message;
    const long after = ResidentKib(metadata_->Pid());
    std::cout << "refused in " << took.count() << " ms; resident " << before << " KiB before, " << after
              << " KiB after\n";
    EXPECT_LE(after - before, 8 * 1024) << "KiB";
    // Still serving.
    EXPECT_EQ(Query(answered).status, 200);
  }
};

TEST_F(CostTest, AFanningOutDocumentIsRefusedByItsResultBudget) {
  // 120 versions, then 120 x 120 under their package; four levels would be
  // 120^4 names.
  ExpectRefusedCheaply(FanOut(2), FanOut(4), "metadata.api.maxResultNodes");
}

TEST_F(CostTest, FiveHundredAliasesAreCountedByTheBudget) {
  auto aliases = [](int n) {
    std::string q = "{";
    for (int i = 0; i < n; ++i) {
      q += " a" + std::to_string(i) + R"(: packages(filter: {name: "fan"}) { edges { node { name versions { name } } } })";
    }
    return q + " }";
  };
  // The warm-up keeps every thread of the resolver pool busy once.
  ExpectRefusedCheaply(aliases(64), aliases(500), "metadata.api.maxResultNodes");
}

}  // namespace
}  // namespace zv::metadata::e2e
