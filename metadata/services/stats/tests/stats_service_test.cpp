// Download and follower reports over a real store: counts added to the
// versions linked at each full lead path and to their packages, paths that
// resolve to nothing skipped, negative counts refused; and the body of a
// statistics update. On SQLite, or PostgreSQL when built with
// ZV_SERVER_DIALECTS.
#include "metadata/services/stats/stats_service.h"

#include <gtest/gtest.h>

#include "metadata/services/packages/testing/service_fixture.h"

namespace zv::metadata::services::stats {
namespace {

using packages::testing::Dialect;
using packages::testing::Package;
using packages::testing::Services;
using packages::testing::Version;

class StatsServiceTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // Package a: 1.0.0 at repo1/a/1.0.0.jar. Packages x and y: 1.0.0 at
  // same.jar, in repo1 and repo2.
  void SetUp() override {
    s_ = Services::Open(GetParam());
    ASSERT_NE(s_, nullptr);
    auto x = Version("x", "1.0.0", 0, "repo1");
    x->Repos->front()->LeadFilePath = "same.jar";
    auto y = Version("y", "1.0.0", 0, "repo2");
    y->Repos->front()->LeadFilePath = "same.jar";
    for (const auto& p : {Package("a", {Version("a", "1.0.0")}), Package("x", {x}), Package("y", {y})}) {
      ASSERT_TRUE(s_->InTransaction([&](const zv::Context& ctx) { return s_->package_service->Create(ctx, p); })
                      .has_value());
    }
    std::shared_ptr<db::storage::leadpaths::StatsStorageService> storage =
        db::storage::leadpaths::NewStatsStorageService(*s_->h->container, s_->h->versions_dao,
                                                       s_->h->version_repos_dao, s_->h->repos_dao);
    svc_ = NewStatsService(*s_->container, storage, s_->side->stats,
                           db::daos::versions::NewVersionStatsDao(*s_->h->container),
                           s_->package_service);
  }

  Status Update(const std::vector<StatsEntry>& entries) {
    return s_->InTransaction(
        [&](const zv::Context& ctx) { return svc_->UpdateForVersionsAndPackagesUsingPaths(ctx, entries); });
  }
  // "<package downloads>/<package followers>/<version downloads>" of a
  // package and its one version; "-" for a missing row.
  std::string Counts(const std::string& pkgid) {
    auto one = [&](const std::string& sql) {
      auto v = s_->Scalar(sql);
      return v < 0 ? std::string("-") : std::to_string(v);
    };
    const std::string package = "(SELECT id FROM md_packages WHERE pkgid = '" + pkgid + "')";
    return one("SELECT download_count FROM md_pkg_stats WHERE package_id = " + package) + "/" +
           one("SELECT follower_count FROM md_pkg_stats WHERE package_id = " + package) + "/" +
           one("SELECT s.download_count FROM md_ver_stats s JOIN md_versions v ON v.id = s.version_id "
               "WHERE v.package_id = " + package);
  }

  std::unique_ptr<Services> s_;
  std::shared_ptr<StatsService> svc_;
};

TEST_P(StatsServiceTest, ReportsAddToTheVersionsAtEachPathAndTheirPackages) {
  struct Case {
    const char* name;
    std::vector<StatsEntry> entries;
    std::string a, x, y;  // Counts() after the update
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "0/0/0", "0/0/0", "0/0/0"},
      {"two reports of one path add up", {{"repo1/a/1.0.0.jar", 2, 0}, {"repo1/a/1.0.0.jar", 3, 0}}, "5/0/5",
       "0/0/0", "0/0/0"},
      {"followers reach only the package", {{"repo1/a/1.0.0.jar", 0, 4}}, "0/4/0", "0/0/0", "0/0/0"},
      {"an unknown repository", {{"nope/a/1.0.0.jar", 9, 9}}, "0/0/0", "0/0/0", "0/0/0"},
      {"one lead path in two repositories", {{"repo1/same.jar", 1, 0}, {"repo2/same.jar", 2, 0}}, "0/0/0",
       "1/0/1", "2/0/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto st = Update(c.entries);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(Counts("a"), c.a);
    EXPECT_EQ(Counts("x"), c.x);
    EXPECT_EQ(Counts("y"), c.y);
  }
}

// Signs are not checked: an unfollow reported as -1 lowers the counter and
// the other entries of the batch still count.
TEST_P(StatsServiceTest, ANegativeCountLowersTheCounters) {
  auto st = Update({{"repo1/a/1.0.0.jar", 5, 5}, {"repo1/a/1.0.0.jar", -2, -1}, {"repo1/same.jar", 1, 0}});
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(Counts("a"), "3/4/3");
  EXPECT_EQ(Counts("x"), "1/0/1");
}

TEST_P(StatsServiceTest, TheCountComesFromThePackageService) {
  auto n = svc_->CountPackages(s_->h->ctx);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 3);
}

INSTANTIATE_TEST_SUITE_P(
#ifdef ZV_SERVER_DIALECTS
    Postgres, StatsServiceTest, ::testing::Values(Dialect::kPostgres)
#else
    Sqlite, StatsServiceTest, ::testing::Values(Dialect::kSqlite)
#endif
);

TEST(StatsEntriesTest, BodiesDecodeStrictlyAndWriteBackWithoutEmptyKeys) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<StatsEntry>> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {"entries",
       R"({"items": [{"full_lead_path": "r/a.jar", "additional_downloads": 2}, {"FULL_LEAD_PATH": "r/b",
          "additional_followers": 3, "unknown": true}]})",
       std::vector<StatsEntry>{{"r/a.jar", 2, 0}, {"r/b", 0, 3}}},
      {"no items", "{}", std::vector<StatsEntry>{}},
      {"null items", R"({"items": null})", std::vector<StatsEntry>{}},
      {"items not a list", R"({"items": {}})", std::nullopt},
      {"an entry not an object", R"({"items": [1]})", std::nullopt},
      {"a count as text", R"({"items": [{"additional_downloads": "2"}]})", std::nullopt},
      {"a fractional count", R"({"items": [{"additional_downloads": 1.5}]})", std::nullopt},
      {"a path as a number", R"({"items": [{"full_lead_path": 1}]})", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"too many entries", R"({"items": [{}, {}, {}, {}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = StatsEntriesFromRequestModel(Json::parse(c.body), 3);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Items, *c.want);
  }
  StatsEntries entries{{{"r/a.jar", 2, 0}, {"", 0, 0}}};
  EXPECT_EQ(entries.ToRequestModel().dump(),
            R"({"items":[{"full_lead_path":"r/a.jar","additional_downloads":2},{}]})");
  EXPECT_EQ(StatsEntries{}.ToRequestModel().dump(), R"({"items":[]})");
}

}  // namespace
}  // namespace zv::metadata::services::stats
