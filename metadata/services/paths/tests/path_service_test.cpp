// The path deletion over a real store: what lies at or below a path in a
// repository goes, with the versions left in no repository and the packages
// left without versions; the cascade is one piece of work, so a failure in
// its last step leaves the store as it was. On SQLite, or PostgreSQL when
// built with ZV_SERVER_DIALECTS.
#include "metadata/services/paths/path_service.h"

#include <gtest/gtest.h>

#include "metadata/services/packages/testing/service_fixture.h"

namespace zv::metadata::services::paths {
namespace {

using packages::testing::Dialect;
using packages::testing::Package;
using packages::testing::Services;
using packages::testing::Version;

class PathServiceTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // Package a: 1.0.0 and 2.0.0 in repo1 (a/1.0.0.jar, a/2.0.0.jar).
  // Package b: 1.0.0 in repo1 (b/1.0.0.jar) and in repo2.
  // Package c: 1.0.0 in repo2 (c/1.0.0.jar).
  void SetUp() override {
    s_ = Services::Open(GetParam());
    ASSERT_NE(s_, nullptr);
    auto b = Version("b", "1.0.0");
    auto other = std::make_shared<model::version::repo::Model>(*b->Repos->front());
    other->Name = "repo2";
    b->Repos->push_back(other);
    for (const auto& p : {Package("a", {Version("a", "1.0.0"), Version("a", "2.0.0")}), Package("b", {b}),
                          Package("c", {Version("c", "1.0.0", 0, "repo2")})}) {
      ASSERT_TRUE(s_->InTransaction([&](const zv::Context& ctx) { return s_->package_service->Create(ctx, p); })
                      .has_value());
    }
    svc_ = NewPathService(*s_->container, s_->h->repos_dao, s_->h->version_repos_dao, s_->h->versions, s_->packages);
  }

  // The deletion with a runner that gives the work one transaction.
  Result<bool> DeletePath(const std::string& repo, const std::string& path) {
    return svc_->DeletePath(s_->h->ctx, repo, path, [this](const Step& step) {
      ++runs_;
      return s_->InTransaction(step);
    });
  }
  std::vector<std::string> Left() {
    std::vector<std::string> out;
    auto rows = s_->h->db->bearer()->ExecuteQuery(
        s_->h->ctx,
        "SELECT p.pkgid, v.name, r.name FROM md_packages p LEFT JOIN md_versions v ON v.package_id = p.id "
        "LEFT JOIN md_ver_repos l ON l.version_id = v.id LEFT JOIN md_repos r ON r.id = l.repo_id",
        {});
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      std::string line;
      for (std::size_t c = 0; c < 3; ++c) line += (c ? " " : "") + (*rows)[i].Text(c).value().value_or("-");
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Services> s_;
  std::shared_ptr<PathService> svc_;
  int runs_ = 0;
};

TEST_P(PathServiceTest, DeletesWhatLiesBelowThePathAndWhatItOrphans) {
  struct Case {
    const char* name;
    std::string repo, path;
    bool found;
    std::vector<std::string> left;
  };
  const std::vector<std::string> all = {"a 1.0.0 repo1", "a 2.0.0 repo1", "b 1.0.0 repo1", "b 1.0.0 repo2",
                                        "c 1.0.0 repo2"};
  const std::vector<Case> cases = {
      {"unknown repository", "nope", "a", false, all},
      {"nothing under the path", "repo1", "zzz", false, all},
      {"a path prefix of a name is not a folder", "repo1", "a/1", false, all},
      {"both versions of a package", "repo1", "a", true, {"b 1.0.0 repo1", "b 1.0.0 repo2", "c 1.0.0 repo2"}},
      {"one lead file", "repo1", "a/1.0.0.jar", true, {"a 2.0.0 repo1", "b 1.0.0 repo1", "b 1.0.0 repo2",
                                                        "c 1.0.0 repo2"}},
      {"a version also in another repository", "repo1", "b", true, {"a 1.0.0 repo1", "a 2.0.0 repo1",
                                                                     "b 1.0.0 repo2", "c 1.0.0 repo2"}},
      {"the whole repository", "repo2", "", true, {"a 1.0.0 repo1", "a 2.0.0 repo1", "b 1.0.0 repo1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto got = DeletePath(c.repo, c.path);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.found);
    EXPECT_EQ(Left(), c.left);
    EXPECT_EQ(runs_, 1) << "one piece of work";
    runs_ = 0;
  }
}

TEST_P(PathServiceTest, AnEmptyRepositoryNameIsRefusedBeforeAnythingRuns) {
  auto got = DeletePath("", "a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "bad argument, repo name cannot be empty");
  EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
  EXPECT_EQ(runs_, 0);
}

TEST_P(PathServiceTest, AFailureInTheLastStepLeavesTheStoreAsItWas) {
  const auto before = Left();
  s_->packages->fail_package_deletion = true;
  auto failed = DeletePath("repo1", "a");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "injected failure");
  EXPECT_EQ(Left(), before);

  s_->packages->fail_package_deletion = false;
  auto again = DeletePath("repo1", "a");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_TRUE(*again) << "a repeated deletion still finds what the failed one did not remove";
  EXPECT_EQ(Left(), (std::vector<std::string>{"b 1.0.0 repo1", "b 1.0.0 repo2", "c 1.0.0 repo2"}));
}

TEST_P(PathServiceTest, CountsAreLoggedAtInfoLevelAndIdsOnlyAtDebugLevel) {
  ASSERT_TRUE(DeletePath("repo1", "a").value_or(false));
  const auto& log = *s_->h->loggers->logger;
  EXPECT_TRUE(log.Has("info Deleting versions 2 for path a")) << log.All();
  EXPECT_TRUE(log.Has("info Deleting packages 2 for path a")) << log.All();
  EXPECT_TRUE(log.Has("debug Deleting versions [")) << log.All();
  EXPECT_TRUE(log.Has("debug Deleting packages [a a] for path a")) << log.All();
}

INSTANTIATE_TEST_SUITE_P(
#ifdef ZV_SERVER_DIALECTS
    Postgres, PathServiceTest, ::testing::Values(Dialect::kPostgres)
#else
    Sqlite, PathServiceTest, ::testing::Values(Dialect::kSqlite)
#endif
);

}  // namespace
}  // namespace zv::metadata::services::paths
