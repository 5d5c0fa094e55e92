// FullPathDao: its statements through an offline bearer, and its lookups on
// migrated databases (SQLite here; PostgreSQL and MariaDB when built with
// ZV_SERVER_DIALECTS).
#include "metadata/db/daos/fullpaths/full_path_dao.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/base/db/database_bearer.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::fullpaths {
namespace {

using base::db::NewOfflineDatabaseBearer;

TEST(FullPathSqlTest, Statements) {
  auto ctx = zv::Context::Background();
  testing::DaoHarness<FullPathDao> d(NewOfflineDatabaseBearer(Dialect::kPostgres), NewFullPathDao);
  const std::string tail =
      "JOIN md_ver_repos on md_versions.id = md_ver_repos.version_id JOIN md_repos on md_ver_repos.repo_id = "
      "md_repos.id WHERE ";
  (void)d.dao->FindReposAndLeadPathsByPkgIds(ctx, {"a", "b"});
  EXPECT_EQ(d.Last().text, "SELECT md_packages.pkgid, md_repos.name, md_repos.type, md_ver_repos.lead_file_path FROM "
                           "md_packages JOIN md_versions on md_packages.id = md_versions.package_id " +
                               tail + "md_packages.pkgid IN ($1,$2)");
  (void)d.dao->FindReposAndLeadPathsByVersionIds(ctx, {1, 2});
  EXPECT_EQ(d.Last().text, "SELECT md_versions.id, md_repos.name, md_repos.type, md_ver_repos.lead_file_path FROM "
                           "md_versions " + tail + "md_versions.id IN ($1,$2)");
  (void)d.dao->FindReposAndLeadPathsByFileIds(ctx, {1, 2});
  EXPECT_EQ(d.Last().text,
            "SELECT md_files_versions.file_id, md_repos.name, md_repos.type, md_ver_repos.lead_file_path FROM "
            "md_files_versions JOIN md_versions on md_files_versions.version_id = md_versions.id " +
                tail + "md_files_versions.file_id IN ($1,$2)");
  EXPECT_EQ(d.loggers->Names(), std::vector<std::string>{"fullPathDao"});
}

class FullPathDbTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto db = metadata::testing::MigratedDatabase::Open(GetParam());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    h_ = std::make_unique<testing::DaoHarness<FullPathDao>>(db_->bearer(), NewFullPathDao);
    for (std::int64_t p = 1; p <= 2; ++p) {
      model::records::MetadataPackage pkg;
      pkg.Id = p;
      pkg.Pkgid = "pkg" + std::to_string(p);
      pkg.Name = pkg.LowercaseName = pkg.PackageType = "p";
      Insert(pkg);
      model::records::MetadataRepo repo;
      repo.Id = p;
      repo.Name = "r" + std::to_string(p);
      repo.Type = "generic";
      Insert(repo);
    }
    // Package 1: versions 1-3 in r1 at the same path; version 4 (package 2)
    // in r1 and r2, the r2 link without a path; version 5 has no links.
    for (std::int64_t v = 1; v <= 5; ++v) {
      model::records::MetadataVersion row;
      row.Id = v;
      row.PackageId = v <= 3 ? 1 : 2;
      row.Name = row.LowercaseName = std::to_string(v);
      Insert(row);
    }
    const std::tuple<std::int64_t, std::int64_t, std::int64_t, const char*> links[] = {
        {1, 1, 1, "a/b"}, {2, 2, 1, "a/b"}, {3, 3, 1, "a/b"}, {4, 4, 1, "c"}, {5, 4, 2, ""}};
    for (auto [id, version, repo, path] : links) {
      model::records::MetadataVersionRepo l;
      l.Id = id;
      l.VersionId = version;
      l.RepoId = repo;
      if (*path) l.LeadFilePath = path;
      Insert(l);
    }
    model::records::MetadataFile f;
    f.Id = 1;
    f.Name = "f";
    f.Sha256 = f.Sha1 = f.Md5 = "x";
    Insert(f);
    for (std::int64_t v : {1, 4}) {
      model::records::MetadataFileVersion fv;
      fv.Id = v;
      fv.FileId = 1;
      fv.VersionId = v;
      Insert(fv);
    }
    h_->recording->Reset();
  }
  template <class R>
  void Insert(const R& row) {
    testing::InsertRow(ctx_, *db_->bearer(), row);
  }
  template <class R>
  static std::vector<std::string> Entries(const std::vector<R>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.RepoName + "/" + r.RepoType + ":" + r.LeadFilePath.value_or("<none>"));
    std::sort(out.begin(), out.end());
    return out;
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::unique_ptr<testing::DaoHarness<FullPathDao>> h_;
};

TEST_P(FullPathDbTest, Lookups) {
  using ::testing::ElementsAre;
  auto packages = h_->dao->FindReposAndLeadPathsByPkgIds(ctx_, {"pkg1", "nope"});
  ASSERT_TRUE(packages.has_value()) << packages.error().Text();
  ASSERT_EQ(packages->size(), 1u);
  EXPECT_THAT(Entries(packages->at("pkg1")),
              ElementsAre("r1/generic:a/b", "r1/generic:a/b", "r1/generic:a/b"));

  auto versions = h_->dao->FindReposAndLeadPathsByVersionIds(ctx_, {4, 5});
  ASSERT_TRUE(versions.has_value());
  ASSERT_EQ(versions->size(), 1u);  // 5 has no links
  EXPECT_THAT(Entries(versions->at(4)), ElementsAre("r1/generic:c", "r2/generic:<none>"));

  auto files = h_->dao->FindReposAndLeadPathsByFileIds(ctx_, {1});
  ASSERT_TRUE(files.has_value());
  EXPECT_THAT(Entries(files->at(1)), ElementsAre("r1/generic:a/b", "r1/generic:c", "r2/generic:<none>"));

  auto none = h_->dao->FindReposAndLeadPathsByFileIds(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(h_->recording->Queries(), 3u);
}

TEST_P(FullPathDbTest, BatchesOf200) {
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < 450; ++i) ids.push_back(i % 5 + 1);
  auto got = h_->dao->FindReposAndLeadPathsByVersionIds(ctx_, ids);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  std::vector<std::size_t> sizes;
  for (const auto& c : h_->recording->Calls()) sizes.push_back(c.args.size());
  EXPECT_THAT(sizes, ::testing::ElementsAre(200, 200, 50));
  EXPECT_EQ(got->size(), 4u);
}

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, FullPathDbTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, FullPathDbTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace
}  // namespace zv::metadata::db::daos::fullpaths
