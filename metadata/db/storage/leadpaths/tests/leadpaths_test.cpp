// Lead paths on a migrated database (SQLite by default; the engine named
// by ZV_TEST_DIALECT otherwise): the deletion of a repository's links at or
// below a path, and the resolution of full lead paths for the statistics.
#include "metadata/db/storage/leadpaths/leadpaths.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/model/version/repo/lead_hash.h"
#include "metadata/testing/migrated_database.h"

#ifndef ZV_TEST_DIALECT
#define ZV_TEST_DIALECT kSqlite
#endif

namespace zv::metadata::db::storage::leadpaths {
namespace {

using daos::Dialect;
using daos::repos::NewReposDao;
using daos::repos::NewVersionReposDao;
using daos::repos::ReposDao;
using daos::repos::VersionReposDao;
using daos::testing::DaoHarness;
using model::records::MetadataVersionRepo;

// Repositories by id.
const std::vector<std::pair<std::int64_t, std::string>> kRepos = {
    {1, "repo"}, {2, "other"}, {3, "repo1"}, {4, "repo2"}};

// The links every case starts from: (link id, version, repository, lead path).
struct Link {
  std::int64_t id, version, repo;
  const char* path;  // null: no lead path
};
const std::vector<Link> kLinks = {
    {1, 1, 1, "a/b"},          {2, 2, 1, "a/b/c.jar"},  {3, 3, 1, "a/bc.jar"},   {4, 4, 1, "my-lib/x.jar"},
    {5, 5, 1, "my_lib/x.jar"}, {6, 6, 1, "100%/y.jar"}, {7, 6, 1, "100x/y.jar"}, {8, 2, 1, "a/b/d.jar"},
    {9, 1, 1, nullptr},        {10, 1, 2, "a/b"},       {11, 1, 3, "x.jar"},     {12, 4, 4, "x.jar"},
};

class LeadPathsTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto db = metadata::testing::MigratedDatabase::Open(GetParam());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    h_ = std::make_unique<DaoHarness<ReposDao>>(db_->bearer(), NewReposDao);
    links_ = NewVersionReposDao(h_->container);
    stats_ = NewStatsStorageService(h_->container, daos::versions::NewVersionDao(h_->container),
                                    std::shared_ptr<VersionReposDao>(NewVersionReposDao(h_->container)),
                                    std::shared_ptr<ReposDao>(NewReposDao(h_->container)));
    // Versions 1 to 3 of package 1, 4 to 6 of package 2.
    for (std::int64_t p : {1, 2}) {
      model::records::MetadataPackage row;
      row.Id = p;
      row.Pkgid = row.Name = row.LowercaseName = "p" + std::to_string(p);
      row.PackageType = "generic";
      Insert(row);
    }
    for (std::int64_t v = 1; v <= 6; ++v) {
      model::records::MetadataVersion row;
      row.Id = v;
      row.PackageId = v <= 3 ? 1 : 2;
      row.Name = row.LowercaseName = std::to_string(v);
      Insert(row);
    }
    for (const auto& [id, name] : kRepos) {
      model::records::MetadataRepo r;
      r.Id = id;
      r.Name = name;
      r.Type = "generic";
      Insert(r);
    }
    SeedLinks();
  }

  template <class R>
  void Insert(const R& row) {
    daos::testing::InsertRow(ctx_, *db_->bearer(), row);
  }
  void SeedLinks() {
    ASSERT_TRUE(db_->bearer()->ExecuteStatement(ctx_, "DELETE FROM md_ver_repos", {}).has_value());
    for (const auto& l : kLinks) {
      MetadataVersionRepo row;
      row.Id = l.id;
      row.VersionId = l.version;
      row.RepoId = l.repo;
      if (l.path != nullptr) {
        row.LeadFilePath = l.path;
        row.LeadHash = model::version::repo::HashLeadPath(l.path);
      }
      Insert(row);
    }
    h_->recording->Reset();
  }
  // The lead paths left in a repository, sorted ("-" for none).
  std::vector<std::string> Left(std::int64_t repo) {
    auto found = links_->FindByVersionIds(ctx_, {1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(found.has_value());
    std::vector<std::string> out;
    for (const auto& [version, rows] : found.value_or(decltype(found)::value_type{})) {
      for (const auto& r : rows) {
        if (r.RepoId == repo) out.push_back(r.LeadFilePath.value_or("-"));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::unique_ptr<DaoHarness<ReposDao>> h_;
  std::unique_ptr<VersionReposDao> links_;
  std::unique_ptr<StatsStorageService> stats_;
};

TEST_P(LeadPathsTest, DeleteByRepoNameAndLeadPath) {
  const std::vector<std::string> all = {"-",          "100%/y.jar", "100x/y.jar",   "a/b",
                                        "a/b/c.jar",  "a/b/d.jar",  "a/bc.jar",     "my-lib/x.jar",
                                        "my_lib/x.jar"};
  struct Case {
    const char* name;
    std::string repo, path;
    std::vector<std::int64_t> versions;  // in any order, each once
    std::vector<std::string> left;       // in "repo"
  };
  const std::vector<Case> cases = {
      {"the empty path takes the whole repository", "repo", "", {1, 2, 3, 4, 5, 6}, {}},
      {"a path and what lies below it, not a longer name", "repo", "a/b", {1, 2},
       {"-", "100%/y.jar", "100x/y.jar", "a/bc.jar", "my-lib/x.jar", "my_lib/x.jar"}},
      {"_ matches only itself", "repo", "my_lib", {5},
       {"-", "100%/y.jar", "100x/y.jar", "a/b", "a/b/c.jar", "a/b/d.jar", "a/bc.jar", "my-lib/x.jar"}},
      {"% matches only itself", "repo", "100%", {6},
       {"-", "100x/y.jar", "a/b", "a/b/c.jar", "a/b/d.jar", "a/bc.jar", "my-lib/x.jar", "my_lib/x.jar"}},
      {"a file path", "repo", "a/b/c.jar", {2},
       {"-", "100%/y.jar", "100x/y.jar", "a/b", "a/b/d.jar", "a/bc.jar", "my-lib/x.jar", "my_lib/x.jar"}},
      {"an unknown repository", "unknown", "a/b", {}, all},
      {"another letter case names another repository", "Repo", "", {}, all},
      {"a path nothing lies under", "repo", "a/b/c", {}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedLinks();
    auto log = h_->loggers->logger;
    auto deleted = DeleteByRepoNameAndLeadPath(ctx_, *h_->dao, *links_, *log, c.repo, c.path);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
    auto versions = *deleted;
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, c.versions);
    EXPECT_EQ(Left(1), c.left);
    EXPECT_EQ(Left(2), std::vector<std::string>{"a/b"});  // another repository's links stay
    if (c.repo != "repo") {
      EXPECT_TRUE(log->Has("debug Didn't find repo " + c.repo + ", skipping")) << log->All();
    }
  }
}

TEST_P(LeadPathsTest, DeleteReportsAFailedRepositoryRead) {
  ASSERT_TRUE(db_->bearer()->ExecuteStatement(ctx_, "DROP TABLE md_ver_repos", {}).has_value());
  ASSERT_TRUE(db_->bearer()->ExecuteStatement(ctx_, "DROP TABLE md_repos", {}).has_value());
  auto log = h_->loggers->logger;
  auto deleted = DeleteByRepoNameAndLeadPath(ctx_, *h_->dao, *links_, *log, "repo", "a");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().Text().rfind("delete repo failed, failed to find repo with name 'repo': ", 0), 0u)
      << deleted.error().Text();
}

TEST_P(LeadPathsTest, FindVersionIdentifiersForFullLeadPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<VersionIdentifier> want;  // in any order
    std::vector<std::string> warnings;    // the paths warned about
  };
  const std::vector<Case> cases = {
      {"one lead path in two repositories", {"repo1/x.jar", "repo2/x.jar"},
       {{1, 1, "repo1/x.jar"}, {4, 2, "repo2/x.jar"}}, {}},
      {"the same full lead path twice", {"repo1/x.jar", "repo1/x.jar"}, {{1, 1, "repo1/x.jar"}}, {"repo1/x.jar"}},
      {"a path stored only under another repository", {"repo2/a/b"}, {}, {}},
      {"the repository's part only", {"repo/"}, {}, {}},
      {"a path cut at its first slash", {"repo/a/b/c.jar"}, {{2, 1, "repo/a/b/c.jar"}}, {}},
      {"no repository part", {"x.jar", "repo/my_lib/x.jar"}, {{5, 2, "repo/my_lib/x.jar"}}, {"x.jar"}},
      {"an unknown repository", {"unknown/x.jar"}, {}, {}},
      {"% and _ are plain characters", {"repo/100_/y.jar", "repo/my%lib/x.jar"}, {}, {}},
      {"a directory is no lead path", {"repo/a"}, {}, {}},
      {"several in one repository", {"repo/a/b", "other/a/b", "repo/a/b/d.jar"},
       {{1, 1, "repo/a/b"}, {1, 1, "other/a/b"}, {2, 1, "repo/a/b/d.jar"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<commons::log::testing::RecordingLogger>();
    h_->loggers->logger = log;
    // The service took its logger when it was made.
    auto stats = NewStatsStorageService(h_->container, daos::versions::NewVersionDao(h_->container),
                                        std::shared_ptr<VersionReposDao>(NewVersionReposDao(h_->container)),
                                        std::shared_ptr<ReposDao>(NewReposDao(h_->container)));
    auto found = stats->FindVersionIdentifiersForFullLeadPaths(ctx_, c.paths);
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    auto got = *found;
    auto order = [](const VersionIdentifier& a, const VersionIdentifier& b) {
      return std::tie(a.VersionId, a.RepoFullLeadPath) < std::tie(b.VersionId, b.RepoFullLeadPath);
    };
    std::sort(got.begin(), got.end(), order);
    auto want = c.want;
    std::sort(want.begin(), want.end(), order);
    EXPECT_EQ(got, want);
    const std::string warning = "warn Ignoring update of stats for ";
    std::vector<std::string> warned;
    for (const auto& line : log->LeveledLines()) {
      if (line.rfind(warning, 0) == 0) warned.push_back(line.substr(warning.size()));
    }
    EXPECT_EQ(warned, c.warnings) << log->All();
  }
}

TEST_P(LeadPathsTest, ResolutionReadsInBatches) {
  // Nothing to resolve: no read.
  auto none = stats_->FindVersionIdentifiersForFullLeadPaths(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto empty_paths = stats_->FindVersionIdentifiersForFullLeadPaths(ctx_, {"repo/", "nothing"});
  ASSERT_TRUE(empty_paths.has_value());
  EXPECT_TRUE(h_->recording->Calls().empty());

  // 450 paths in one repository: repositories once, lead paths and
  // versions 200 a statement.
  std::vector<std::string> paths;
  for (int i = 0; i < 449; ++i) paths.push_back("repo/p" + std::to_string(i) + ".jar");
  paths.push_back("repo1/x.jar");
  auto found = stats_->FindVersionIdentifiersForFullLeadPaths(ctx_, paths);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(*found, (std::vector<VersionIdentifier>{{1, 1, "repo1/x.jar"}}));
  std::vector<std::size_t> args;
  for (const auto& call : h_->recording->Calls()) args.push_back(call.args.size());
  EXPECT_EQ(args, (std::vector<std::size_t>{2, 200, 200, 50, 1}));
}

INSTANTIATE_TEST_SUITE_P(Engine, LeadPathsTest, ::testing::Values(Dialect::ZV_TEST_DIALECT),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });

}  // namespace
}  // namespace zv::metadata::db::storage::leadpaths
