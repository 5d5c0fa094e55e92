// File qualifiers and file targets: their SQL through an offline bearer and
// their writes and finds on migrated databases (SQLite here; PostgreSQL and
// MariaDB when built with ZV_SERVER_DIALECTS).
#include "metadata/db/daos/files/qualifiers_targets_dao.h"

#include <gtest/gtest.h>

#include "metadata/base/db/database_bearer.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::files {
namespace {

using base::db::NewOfflineDatabaseBearer;
using Opt = std::optional<std::string>;

TEST(FileTargetsSqlTest, FindUniqueBindsOnlyPresentValuesInNameOrder) {
  auto ctx = zv::Context::Background();
  testing::DaoHarness<FileTargetsDao> d(NewOfflineDatabaseBearer(Dialect::kPostgres), NewFileTargetsDao);
  struct Case {
    Opt arch, dist, compiler, version;
    const char* where;
    std::vector<Value> args;
  };
  const Case cases[] = {
      {"x86", {}, {}, {}, "arch = $1 AND compiler IS NULL AND compiler_version IS NULL AND dist IS NULL", {Value("x86")}},
      {"x86", "el8", {}, {}, "arch = $1 AND compiler IS NULL AND compiler_version IS NULL AND dist = $2",
       {Value("x86"), Value("el8")}},
      {{}, "el8", "gcc", {}, "arch IS NULL AND compiler = $1 AND compiler_version IS NULL AND dist = $2",
       {Value("gcc"), Value("el8")}},
  };
  for (const auto& c : cases) {
    (void)d.dao->FindUnique(ctx, c.arch, c.dist, c.compiler, c.version);
    auto call = d.Last();
    EXPECT_EQ(call.text, std::string("SELECT id, arch, dist, compiler, compiler_version FROM md_fil_targets WHERE ") + c.where);
    EXPECT_EQ(call.args, c.args);
  }
  (void)d.dao->FindByIds(ctx, {});
  EXPECT_TRUE(d.recording->Calls().empty());

  FieldCriteria values = {{"arch", Operand("x")}, {"foo", Operand(1)}};
  auto [clause, names] = d.dao->AppendClause(&values);
  EXPECT_EQ(names, std::vector<std::string>{"arch"});
  EXPECT_EQ(clause.Join, std::vector<std::string>{"md_fil_targets ON md_files.file_target_id = md_fil_targets.id"});
  FieldCriteria none;
  EXPECT_EQ(d.dao->AppendClause(&none).first.Join.size(), 1u);
}

TEST(FileQualifiersSqlTest, FindByFileIdsUsesInForOneId) {
  auto ctx = zv::Context::Background();
  testing::DaoHarness<FileQualifiersDao> d(NewOfflineDatabaseBearer(Dialect::kPostgres), NewFileQualifiersDao);
  (void)d.dao->FindByFileIds(ctx, {3, 3});
  auto call = d.Last();
  EXPECT_EQ(call.text, "SELECT id, file_id, name, value FROM md_fil_qualifiers WHERE file_id IN ($1)");
  EXPECT_EQ(call.args, std::vector<Value>{Value(3)});
  auto out = d.dao->CreateOrUpdate(ctx, {});
  EXPECT_TRUE(out.flag && out.status);
  EXPECT_TRUE(d.recording->Calls().empty());
  auto [clause, names] = d.dao->AppendClause(nullptr);
  EXPECT_TRUE(clause.Join.empty() && names.empty());
}

class FileSideTablesTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto db = metadata::testing::MigratedDatabase::Open(GetParam());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    qualifiers_ = std::make_unique<testing::DaoHarness<FileQualifiersDao>>(db_->bearer(), NewFileQualifiersDao);
    targets_ = std::make_unique<testing::DaoHarness<FileTargetsDao>>(db_->bearer(), NewFileTargetsDao);
    MetadataFileTarget t;
    t.Id = 9;
    t.Arch = "x86";
    ASSERT_TRUE(targets_->dao->Create(ctx_, {t}).flag);
    for (std::int64_t id = 1; id <= 3; ++id) {
      model::records::MetadataFile f;
      f.Id = id;
      f.Name = "f" + std::to_string(id);
      f.Sha256 = f.Sha1 = f.Md5 = "x";
      if (id < 3) f.FileTargetId = 9;
      testing::InsertRow(ctx_, *db_->bearer(), f);
    }
  }
  static MetadataFileQualifier Q(std::int64_t id, std::int64_t file, std::string name, Opt value) {
    MetadataFileQualifier q;
    q.Id = id;
    q.FileId = file;
    q.Name = std::move(name);
    q.Value = std::move(value);
    return q;
  }
  // name=value of the file's stored qualifiers with their ids.
  std::vector<std::string> Stored(std::int64_t file) {
    auto got = qualifiers_->dao->FindByFileIds(ctx_, {file});
    EXPECT_TRUE(got.has_value());
    std::vector<std::string> out;
    if (!got || !got->contains(file)) return out;
    for (const auto& q : got->at(file)) out.push_back(std::to_string(q.Id) + ":" + q.Name + "=" + q.Value.value_or("<null>"));
    std::sort(out.begin(), out.end());
    return out;
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::unique_ptr<testing::DaoHarness<FileQualifiersDao>> qualifiers_;
  std::unique_ptr<testing::DaoHarness<FileTargetsDao>> targets_;
};

TEST_P(FileSideTablesTest, CreateOrUpdateInsertsNewNamesAndUpdatesValues) {
  struct Case {
    const char* name;
    std::vector<MetadataFileQualifier> stored, wanted;
    std::vector<std::string> want;
    std::size_t statements;  // inserts and updates
  };
  const std::vector<Case> cases = {
      {"one value changed",
       {Q(1, 1, "os", "linux"), Q(2, 1, "arch", "x86")},
       {Q(11, 1, "os", "linux"), Q(12, 1, "arch", "x64")},
       {"1:os=linux", "2:arch=x64"},
       1},
      {"nothing stored", {}, {Q(11, 1, "os", "linux"), Q(12, 1, "arch", "x64")}, {"11:os=linux", "12:arch=x64"}, 2},
      {"value to null, unwanted kept",
       {Q(1, 1, "os", "linux"), Q(2, 1, "keep", "me")},
       {Q(11, 1, "os", std::nullopt)},
       {"1:os=<null>", "2:keep=me"},
       1},
      {"null to value", {Q(1, 1, "os", std::nullopt)}, {Q(11, 1, "os", "linux")}, {"1:os=linux"}, 1},
      {"letter case is another name", {Q(1, 1, "os", "linux")}, {Q(11, 1, "OS", "linux")}, {"11:OS=linux", "1:os=linux"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qualifiers_->dao->Delete(ctx_, {1}).status);
    for (const auto& s : c.stored) testing::InsertRow(ctx_, *db_->bearer(), s);
    qualifiers_->recording->Reset();
    auto out = qualifiers_->dao->CreateOrUpdate(ctx_, c.wanted);
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_TRUE(out.flag);
    EXPECT_EQ(qualifiers_->recording->Statements(), c.statements);
    EXPECT_EQ(Stored(1), c.want);
  }
}

TEST_P(FileSideTablesTest, DeletesAndFinds) {
  for (const auto& q : {Q(1, 1, "a", "1"), Q(2, 1, "b", "2"), Q(3, 1, "c", std::nullopt)}) {
    testing::InsertRow(ctx_, *db_->bearer(), q);
  }
  auto none = qualifiers_->dao->Delete(ctx_, {2});
  EXPECT_TRUE(none.status);
  EXPECT_FALSE(none.flag);
  auto three = qualifiers_->dao->Delete(ctx_, {1});
  EXPECT_TRUE(three.status);
  EXPECT_TRUE(three.flag);

  auto channel = std::make_shared<ResultChannel<FileTargetsResult>>();
  targets_->dao->FindByFileIdsAsync(ctx_, {1, 2, 3}, channel);
  auto got = channel->Receive(ctx_);
  ASSERT_TRUE(got.has_value());
  auto result = *got;
  EXPECT_FALSE(result.Err.has_value());
  ASSERT_EQ(result.TargetInfos.size(), 2u);  // shared by files 1 and 2; file 3 has none
  EXPECT_EQ(result.TargetInfos[0].Id, 9);
  EXPECT_FALSE(result.TargetInfos[0].Dist.has_value());

  auto found = targets_->dao->FindUnique(ctx_, "x86", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Id, 9);
  auto missing = targets_->dao->FindUnique(ctx_, "x86", "el8", std::nullopt, std::nullopt);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto by_id = targets_->dao->FindByIds(ctx_, {9, 9, 10});
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->size(), 1u);
}

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, FileSideTablesTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, FileSideTablesTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace
}  // namespace zv::metadata::db::daos::files
