#include "metadata/db/daos/statements.h"

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "metadata/base/db/database_bearer.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::db::daos {
namespace {

using commons::log::testing::RecordingLogger;
using base::db::NewOfflineDatabaseBearer;

const std::vector<std::string> kCols = {"id", "name"};

struct Golden {
  const char* name;
  std::string got;
  const char* want;
};

void Check(std::initializer_list<Golden> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(StatementsTest, FixedStatementsPerDialect) {
  auto ctx = zv::Context::Background();
  RecordingLogger log;
  auto sqlite = NewOfflineDatabaseBearer(Dialect::kSqlite);
  auto pg = NewOfflineDatabaseBearer(Dialect::kPostgres);
  auto oracle = NewOfflineDatabaseBearer(Dialect::kOracle);
  auto mssql = NewOfflineDatabaseBearer(Dialect::kMssql);
  auto mysql = NewOfflineDatabaseBearer(Dialect::kMysql);
  Check({
      {"insert sqlite", BuildInsertStatement(ctx, *sqlite, log, "md_licenses", kCols),
       "INSERT INTO md_licenses (id,name) VALUES (?,?)"},
      {"insert postgres", BuildInsertStatement(ctx, *pg, log, "md_licenses", kCols),
       "INSERT INTO md_licenses (id,name) VALUES ($1,$2)"},
      {"insert oracle", BuildInsertStatement(ctx, *oracle, log, "md_licenses", kCols),
       "INSERT INTO md_licenses (id,name) VALUES (:1,:2)"},
      {"insert mssql", BuildInsertStatement(ctx, *mssql, log, "md_licenses", kCols),
       "INSERT INTO md_licenses (id,name) VALUES (@p1,@p2)"},
      {"find eq", BuildFindColumnEq(ctx, *pg, log, "md_repos", "name", kCols),
       "SELECT id, name FROM md_repos WHERE name = $1"},
      {"find like", BuildFindColumnLike(ctx, *mysql, log, "md_repos", "name", kCols),
       "SELECT id, name FROM md_repos WHERE name LIKE ?"},
      {"equals and like prefix",
       BuildSelectEqualsAndLikePrefix(ctx, *pg, log, kCols, "md_ver_repos", {"version_id", "repo_id"},
                                      "lead_file_path", "lead_file_path"),
       "SELECT id, name FROM md_ver_repos WHERE (version_id = $1 AND repo_id = $2 AND (lead_file_path = $3 OR "
       "lead_file_path LIKE $4))"},
      {"count", BuildCount(ctx, *sqlite, log, "md_packages", "id"), "SELECT COUNT(md_packages.id) FROM md_packages"},
      {"find by no value", *BuildFindByColumn(*pg, "md_files", "sha1", kCols, {}),
       "SELECT id, name FROM md_files WHERE sha1 = $1"},
      {"find by one value", *BuildFindByColumn(*pg, "md_files", "sha1", kCols, {Value("a")}),
       "SELECT id, name FROM md_files WHERE sha1 = $1"},
      {"find by three values", *BuildFindByColumn(*mssql, "md_files", "sha1", kCols, {Value(1), Value(2), Value(3)}),
       "SELECT id, name FROM md_files WHERE sha1 IN (@p1,@p2,@p3)"},
      {"find by ids", *BuildFindById(*oracle, "md_files", kCols, {7, 8}),
       "SELECT id, name FROM md_files WHERE id IN (:1,:2)"},
      {"must find by column", MustBuildFindByColumn(ctx, *sqlite, log, "md_files", "md5", kCols, {}),
       "SELECT id, name FROM md_files WHERE md5 = ?"},
      {"delete", *BuildDeleteStatement(*pg, "md_pkg_tags", "id", {1, 2, 3}),
       "DELETE FROM md_pkg_tags WHERE id IN ($1,$2,$3)"},
      {"delete nothing", *BuildDeleteStatement(*pg, "md_pkg_tags", "id", {}), "DELETE FROM md_pkg_tags WHERE (1=0)"},
  });
  EXPECT_TRUE(log.Lines().empty());
}

TEST(StatementsTest, UpdateSetsColumnsInByteOrderThenTheId) {
  auto sqlite = NewOfflineDatabaseBearer(Dialect::kSqlite);
  auto st = BuildUpdateStatement(*sqlite, "md_ver_licenses", 7, ToColumnMap({{"source", Value("a")}, {"modified", Value(5)}}));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->text, "UPDATE md_ver_licenses SET modified = ?, source = ? WHERE id = ?");
  EXPECT_EQ(st->args, (std::vector<Value>{Value(5), Value("a"), Value(7)}));

  auto pg = NewOfflineDatabaseBearer(Dialect::kPostgres);
  auto by_text = BuildUpdateStatementWithStringId(*pg, "md_servers", "node-1", ToColumnMap({{"version", Value("7.1")}}));
  ASSERT_TRUE(by_text.has_value());
  EXPECT_EQ(by_text->text, "UPDATE md_servers SET version = $1 WHERE id = $2");
  EXPECT_EQ(by_text->args, (std::vector<Value>{Value("7.1"), Value("node-1")}));

  auto empty = BuildUpdateStatement(*sqlite, "md_ver_licenses", 7, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "update statements must have at least one Set clause");
}

TEST(StatementsTest, BuilderFailureEndsTheStartUpWithItsMessage) {
  auto ctx = zv::Context::Background();
  RecordingLogger log;
  auto sqlite = NewOfflineDatabaseBearer(Dialect::kSqlite);
  EXPECT_THROW(BuildFindColumnEq(ctx, *sqlite, log, "md_repos", "name", {}), commons::log::Panic);
  EXPECT_TRUE(log.Has("panic Failed to build select by name query for md_repos dao with error: "
                      "select statements must have at least one result column"))
      << log.All();
  EXPECT_THROW(BuildInsertStatement(ctx, *sqlite, log, "", kCols), commons::log::Panic);
  EXPECT_TRUE(log.Has("panic Failed to build insert query for  dao with error: insert statements must specify a table"));
}

TEST(StatementsTest, CompoundJoin) {
  auto select = ManyRelationJoinStatement(NewOfflineDatabaseBearer(Dialect::kSqlite)->GetStmtBuilder(),
                                          "md_ver_licenses", "md_licenses", "name", "name",
                                          model::records::VersionLicenseColumns(), model::records::LicenseColumns());
  auto st = select.ToSql();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->text,
            "SELECT md_ver_licenses.id, md_ver_licenses.version_id, md_ver_licenses.name, md_ver_licenses.source, "
            "md_ver_licenses.modified, md_licenses.description, md_licenses.url FROM md_ver_licenses JOIN "
            "md_licenses on md_licenses.name = md_ver_licenses.name");
  // Joined on its id, the entity's id is selected once, as the link's key.
  auto repos = ManyRelationCompoundColumns("md_ver_repos", "md_repos", "id", model::records::VersionRepoColumns(),
                                           model::records::RepoColumns());
  EXPECT_EQ(repos, (std::vector<std::string>{"md_ver_repos.id", "md_ver_repos.version_id", "md_ver_repos.repo_id",
                                             "md_ver_repos.lead_file_path", "md_ver_repos.lead_hash", "md_repos.name",
                                             "md_repos.url", "md_repos.type"}));
}

}  // namespace
}  // namespace zv::metadata::db::daos
