// FilesDao: its SQL per dialect through a bearer that connects to nothing,
// and its finds and search on migrated databases (SQLite here; PostgreSQL
// and MariaDB when built with ZV_SERVER_DIALECTS).
#include "metadata/db/daos/files/files_dao.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "metadata/base/db/database_bearer.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/testing/migrated_database.h"
#include "platform/sql/builder/dialect.h"

namespace zv::metadata::db::daos::files {
namespace {

using Strings = std::vector<std::string>;

using Dao = testing::DaoHarness<FilesDao>;

std::unique_ptr<Dao> Offline(Dialect d) {
  return std::make_unique<Dao>(base::db::NewOfflineDatabaseBearer(d), NewFileDao);
}

const char* kProjection =
    "md_files.id, md_files.name, md_files.sha256, md_files.sha1, md_files.md5, md_files.is_lead, md_files.length, "
    "md_files.mime_type, md_files.file_target_id, md_fil_targets.arch, md_fil_targets.dist, md_fil_targets.compiler, "
    "md_fil_targets.compiler_version";
const char* kFrom = " FROM md_files LEFT JOIN md_fil_targets ON md_files.file_target_id = md_fil_targets.id";

std::string Search(const std::string& tail) { return std::string("SELECT ") + kProjection + kFrom + tail; }

TEST(FilesDaoSqlTest, StatementsPerDialect) {
  auto ctx = zv::Context::Background();
  const FileSearchFilter full{.Name = "lib*.so", .SizeMin = 1, .MD5 = "a_b", .Arch = "X86*", .Compiler = "gcc",
                              .OrderByField = "length", .OrderByDirection = "DESC", .Limit = 10};
  const std::string where =
      " WHERE name LIKE ? ESCAPE '^' AND length >= ? AND md5 LIKE ? ESCAPE '^' AND EXISTS(SELECT * FROM "
      "md_fil_targets WHERE md_fil_targets.id = md_files.file_target_id AND LOWER(arch) LIKE ? ESCAPE '^' AND "
      "LOWER(compiler) LIKE ? ESCAPE '^')";
  struct Case {
    Dialect dialect;
    std::string insert;
    std::string search;  // "?" form, numbered for the dialect below
  };
  const std::string cols = "(id,name,sha256,sha1,md5,is_lead,length,mime_type,file_target_id)";
  const std::string limited = Search(where + " ORDER BY length DESC LIMIT 10");
  const Case cases[] = {
      {Dialect::kSqlite, "INSERT INTO md_files " + cols + " VALUES (?,?,?,?,?,?,?,?,?)", limited},
      {Dialect::kMysql, "INSERT INTO md_files " + cols + " VALUES (?,?,?,?,?,?,?,?,?)", limited},
      {Dialect::kMariadb, "INSERT INTO md_files " + cols + " VALUES (?,?,?,?,?,?,?,?,?)", limited},
      {Dialect::kPostgres, "INSERT INTO md_files " + cols + " VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9)", limited},
      {Dialect::kOracle, "INSERT INTO md_files " + cols + " VALUES (:1,:2,:3,:4,:5,:6,:7,:8,:9)",
       "SELECT toplevel.id, toplevel.name, toplevel.sha256, toplevel.sha1, toplevel.md5, toplevel.is_lead, "
       "toplevel.length, toplevel.mime_type, toplevel.file_target_id, toplevel.arch, toplevel.dist, toplevel.compiler, "
       "toplevel.compiler_version FROM (SELECT original.*, rownum rnum FROM (" +
           Search(where + " ORDER BY length DESC") + ") original WHERE rownum <= ?) toplevel WHERE rnum > ? ORDER BY "
           "length DESC"},
      {Dialect::kMssql, "INSERT INTO md_files " + cols + " VALUES (@p1,@p2,@p3,@p4,@p5,@p6,@p7,@p8,@p9)",
       "SELECT top 10 toplevel.id, toplevel.name, toplevel.sha256, toplevel.sha1, toplevel.md5, toplevel.is_lead, "
       "toplevel.length, toplevel.mime_type, toplevel.file_target_id, toplevel.arch, toplevel.dist, "
       "toplevel.compiler, toplevel.compiler_version FROM (SELECT original.*, ROW_NUMBER() OVER (ORDER BY length "
       "DESC) AS rnum FROM (" + Search(where) + ") AS original) AS toplevel WHERE rnum >= ? ORDER BY length DESC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialect));
    auto o = Offline(c.dialect);
    auto& d = *o;
    (void)d.dao->Create(ctx, std::vector<MetadataFile>(1));
    EXPECT_EQ(d.Last().text, c.insert);
    (void)d.dao->FindByFilter(ctx, full);
    auto call = d.Last();
    auto want = platform::sql::builder::NormalizeQuestionMarkQueryForDatabaseType(c.dialect, c.search);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(call.text, *want);
    EXPECT_EQ(call.args.at(0), Value("lib%.so"));
    EXPECT_EQ(call.args.at(2), Value("a^_b"));
    EXPECT_EQ(call.args.at(3), Value("x86%"));
  }
}

TEST(FilesDaoSqlTest, FindsAndRefusedOrders) {
  auto ctx = zv::Context::Background();
  auto o = Offline(Dialect::kSqlite);
  auto& d = *o;
  (void)d.dao->FindByFilter(ctx, {});
  EXPECT_EQ(d.Last().text, Search(""));
  (void)d.dao->FindByFilter(ctx, {.MimeType = "text/plain"});
  EXPECT_EQ(d.Last().text, Search(""));

  (void)d.dao->FindById(ctx, {5});
  EXPECT_THAT(d.Last().text, ::testing::EndsWith("FROM md_files WHERE id = ?"));
  (void)d.dao->FindById(ctx, {5, 5});
  auto two = d.Last();
  EXPECT_THAT(two.text, ::testing::EndsWith("FROM md_files WHERE id IN (?,?)"));
  EXPECT_EQ(two.args, (std::vector<Value>{Value(5), Value(5)}));
  (void)d.dao->FindBySha256(ctx, {"a", "b"});
  EXPECT_THAT(d.Last().text, ::testing::EndsWith("FROM md_files WHERE sha256 IN (?,?)"));
  (void)d.dao->FindById(ctx, {});
  (void)d.dao->FindBySha256(ctx, {});
  EXPECT_TRUE(d.recording->Calls().empty());
  EXPECT_TRUE(d.loggers->logger->Has("Selecting file with sha256 []"));

  std::vector<std::int64_t> many(201, 1);
  (void)d.dao->FindById(ctx, many);
  EXPECT_EQ(d.Last().args.size(), 200u);  // offline: the first batch fails and ends the run

  for (auto [field, direction] : {std::pair{"arch", "ASC"}, {"name", "asc"}, {"length DESC, id", "ASC"}}) {
    auto got = d.dao->FindByFilter(ctx, {.OrderByField = field, .OrderByDirection = direction});
    ASSERT_FALSE(got.has_value()) << field;
    EXPECT_NE(got.error().As<InvalidClauseError>(), nullptr);
  }
  EXPECT_TRUE(d.recording->Calls().empty());

  FieldCriteria values = {{"sha256", Operand("x")}, {"foo", Operand(1)}};
  auto [clause, names] = d.dao->AppendClause(&values);
  EXPECT_EQ(names, Strings{"sha256"});
  EXPECT_TRUE(clause.Where.contains("md_files.sha256"));
  EXPECT_TRUE(clause.Join.empty());
}

class FilesDaoDbTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto db = metadata::testing::MigratedDatabase::Open(GetParam());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    d_ = std::make_unique<Dao>(db_->bearer(), NewFileDao);
    // Files 1-4; 1 and 2 share a SHA-256; 3 has target 1, 4 has target 2.
    const std::pair<std::int64_t, const char*> targets[] = {{1, "x86_64"}, {2, "arm64"}};
    for (auto [id, arch] : targets) {
      model::records::MetadataFileTarget t;
      t.Id = id;
      t.Arch = arch;
      t.Compiler = "GCC";
      Insert(t);
    }
    auto file = [](std::int64_t id, std::string name, std::string sha, std::int64_t length,
                   std::optional<std::int64_t> target) {
      MetadataFile f;
      f.Id = id;
      f.Name = std::move(name);
      f.Sha256 = std::move(sha);
      f.Sha1 = "s1-" + std::to_string(id);
      f.Md5 = "m" + std::to_string(id);
      f.Length = length;
      f.IsLead = id == 1;
      f.FileTargetId = target;
      return f;
    };
    auto created = d_->dao->Create(ctx_, {file(1, "libz.so", "aa", 10, std::nullopt),
                                          file(2, "a_b", "aa", 30, std::nullopt), file(3, "axb", "bb", 20, 1),
                                          file(4, "libzso", "cc", 40, 2)});
    ASSERT_TRUE(created.status) << created.status.error().Text();
    ASSERT_TRUE(created.flag);
    d_->recording->Reset();
  }
  template <class R>
  void Insert(const R& row) {
    testing::InsertRow(ctx_, *db_->bearer(), row);
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::unique_ptr<Dao> d_;
};

Strings Names(const Result<std::vector<CompoundFileTarget>>& rows) {
  if (!rows) return {"error: " + rows.error().Text()};
  Strings out;
  for (const auto& r : *rows) out.push_back(r.Name);
  return out;
}

TEST_P(FilesDaoDbTest, Finds) {
  auto by_sha = d_->dao->FindBySha256(ctx_, {"aa", "zz"});
  ASSERT_TRUE(by_sha.has_value()) << by_sha.error().Text();
  ASSERT_EQ(by_sha->size(), 1u);  // zz has no key
  EXPECT_EQ(by_sha->at("aa").size(), 2u);

  auto by_id = d_->dao->FindById(ctx_, {1, 3, 9});
  ASSERT_TRUE(by_id.has_value());
  ASSERT_EQ(by_id->size(), 2u);
  EXPECT_TRUE(by_id->at(1).IsLead);
  EXPECT_FALSE(by_id->at(1).FileTargetId.has_value());
  EXPECT_FALSE(by_id->at(1).MimeType.has_value());
  EXPECT_EQ(by_id->at(3).FileTargetId, 1);

  DbQuery q;
  q.Where = WhereClauses{{"$and", {{"md_files.length", {WhereBlock{{kGtKey, Operand(15)}}}}}}};
  q.Sort.Ascending = {"md_files.length"};
  auto queried = d_->dao->FindByQuery(ctx_, q);
  ASSERT_TRUE(queried.has_value()) << queried.error().Text();
  ASSERT_EQ(queried->size(), 3u);
  EXPECT_EQ((*queried)[0].Name, "axb");

  auto deleted = d_->dao->Delete(ctx_, {4, 99});
  EXPECT_TRUE(deleted.status);
  EXPECT_FALSE(deleted.flag);
  auto left = d_->dao->FindById(ctx_, {4});
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

TEST_P(FilesDaoDbTest, Search) {
  struct Case {
    const char* name;
    FileSearchFilter filter;
    Strings want;  // sorted by name unless the filter orders
  };
  const Case cases[] = {
      {"everything", {.OrderByField = "name", .OrderByDirection = "ASC"}, {"a_b", "axb", "libz.so", "libzso"}},
      {"dot is itself", {.Name = "lib*.so"}, {"libz.so"}},
      {"underscore is itself", {.Name = "a_b"}, {"a_b"}},
      {"target arch in any case", {.Arch = "X86*"}, {"axb"}},
      {"two target fields, one row", {.Arch = "arm*", .Compiler = "gcc"}, {"libzso"}},
      {"size window", {.SizeMin = 15, .SizeMax = 30, .OrderByField = "length", .OrderByDirection = "DESC"}, {"a_b", "axb"}},
      {"checksums", {.MD5 = "m?", .SHA1 = "s1-*", .SHA256 = "aa"}, {"a_b", "libz.so"}},
      {"paged", {.OrderByField = "length", .OrderByDirection = "DESC", .Limit = 2, .Offset = 1}, {"a_b", "axb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Names(d_->dao->FindByFilter(ctx_, c.filter));
    if (c.filter.OrderByField.empty()) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
  auto joined = d_->dao->FindByFilter(ctx_, {.OrderByField = "name", .OrderByDirection = "ASC"});
  ASSERT_TRUE(joined.has_value());
  EXPECT_FALSE((*joined)[0].Arch.has_value());  // a_b: no target
  EXPECT_EQ((*joined)[1].Arch, "x86_64");
  EXPECT_EQ((*joined)[1].Compiler, "GCC");
  EXPECT_FALSE((*joined)[1].Dist.has_value());
}

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, FilesDaoDbTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, FilesDaoDbTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace
}  // namespace zv::metadata::db::daos::files
