// The statements the file, link and repository DAOs build at construction,
// in every dialect's placeholder form.
#include <gtest/gtest.h>

#include "metadata/base/db/database_bearer.h"
#include "metadata/db/daos/files/qualifiers_targets_dao.h"
#include "metadata/db/daos/relations/files_versions.h"
#include "metadata/db/daos/repos/repos_dao.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "platform/sql/builder/dialect.h"

namespace zv::metadata::db::daos {
namespace {

using base::db::NewOfflineDatabaseBearer;

TEST(ConstructionSqlTest, EveryDialect) {
  auto ctx = zv::Context::Background();
  std::string last;
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<DatabaseBearer>&)> run;
    const char* want;  // "?" form
  };
  const Case cases[] = {
      {"file targets insert",
       [&](auto b) {
         testing::DaoHarness<files::FileTargetsDao> d(b, files::NewFileTargetsDao);
         (void)d.dao->Create(ctx, {model::records::MetadataFileTarget{}});
         last = d.Last().text;
       },
       "INSERT INTO md_fil_targets (id,arch,dist,compiler,compiler_version) VALUES (?,?,?,?,?)"},
      {"file links insert",
       [&](auto b) {
         testing::DaoHarness<relations::FilesVersionsDao> d(b, relations::NewFilesVersionsDao);
         (void)d.dao->Create(ctx, {model::records::MetadataFileVersion{}});
         last = d.Last().text;
       },
       "INSERT INTO md_files_versions (id,file_id,version_id) VALUES (?,?,?)"},
      {"repos insert",
       [&](auto b) {
         testing::DaoHarness<repos::ReposDao> d(b, repos::NewReposDao);
         (void)d.dao->Create(ctx, {model::records::MetadataRepo{}});
         last = d.Last().text;
       },
       "INSERT INTO md_repos (id,name,url,type) VALUES (?,?,?,?)"},
      {"version repos insert",
       [&](auto b) {
         testing::DaoHarness<repos::VersionReposDao> d(b, repos::NewVersionReposDao);
         (void)d.dao->Create(ctx, {model::records::MetadataVersionRepo{}});
         last = d.Last().text;
       },
       "INSERT INTO md_ver_repos (id,version_id,repo_id,lead_file_path,lead_hash) VALUES (?,?,?,?,?)"},
      {"version repos by path",
       [&](auto b) {
         testing::DaoHarness<repos::VersionReposDao> d(b, repos::NewVersionReposDao);
         (void)d.dao->DeleteByRepoIdAndLeadPath(ctx, 1, "a");
         last = d.Last().text;
       },
       "SELECT id, version_id, lead_file_path FROM md_ver_repos WHERE repo_id = ? AND (lead_file_path = ? OR "
       "lead_file_path LIKE ? ESCAPE '^')"},
      {"version repos by repository",
       [&](auto b) {
         testing::DaoHarness<repos::VersionReposDao> d(b, repos::NewVersionReposDao);
         (void)d.dao->DeleteByRepoIdAndLeadPath(ctx, 1, "");
         last = d.Last().text;
       },
       "SELECT id, version_id FROM md_ver_repos WHERE repo_id = ?"},
  };
  for (auto dialect : {Dialect::kSqlite, Dialect::kMysql, Dialect::kMariadb, Dialect::kPostgres, Dialect::kOracle,
                       Dialect::kMssql}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(dialect)));
      last.clear();
      c.run(NewOfflineDatabaseBearer(dialect));
      auto want = platform::sql::builder::NormalizeQuestionMarkQueryForDatabaseType(dialect, c.want);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(last, *want);
    }
  }
}

}  // namespace
}  // namespace zv::metadata::db::daos
