// Version-file links: the joined find's SQL through an offline bearer, and
// the DAO and linker on migrated databases (SQLite here; PostgreSQL and
// MariaDB when built with ZV_SERVER_DIALECTS).
#include "metadata/db/daos/relations/files_versions.h"

#include <gtest/gtest.h>

#include "metadata/base/db/database_bearer.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/model/file/file.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::relations {
namespace {

using base::db::NewOfflineDatabaseBearer;

TEST(FilesVersionsSqlTest, JoinedFindAndLinkerClause) {
  auto ctx = zv::Context::Background();
  testing::DaoHarness<FilesVersionsDao> d(NewOfflineDatabaseBearer(Dialect::kPostgres), NewFilesVersionsDao);
  (void)d.dao->FindCompoundByVersionIds(ctx, {4, 4});
  auto call = d.Last();
  EXPECT_EQ(call.text,
            "SELECT md_files_versions.id, md_files_versions.file_id, md_files_versions.version_id, md_files.name, "
            "md_files.sha256, md_files.sha1, md_files.md5, md_files.is_lead, md_files.length, md_files.mime_type, "
            "md_files.file_target_id, md_fil_targets.arch, md_fil_targets.dist, md_fil_targets.compiler, "
            "md_fil_targets.compiler_version FROM md_files_versions JOIN md_files on md_files.id = "
            "md_files_versions.file_id LEFT JOIN md_fil_targets ON md_files.file_target_id = md_fil_targets.id "
            "WHERE version_id IN ($1)");
  EXPECT_EQ(call.args, std::vector<Value>{Value(4)});
  (void)d.dao->FindByEntityIds(ctx, "file_id", {7});
  EXPECT_EQ(d.Last().text, "SELECT id, file_id, version_id FROM md_files_versions WHERE file_id IN ($1)");

  // Only the link table's columns reach the text.
  auto bad_find = d.dao->FindByEntityIds(ctx, "id; DROP TABLE md_files", {1});
  EXPECT_FALSE(bad_find.has_value());
  auto bad_delete = d.dao->Delete(ctx, "name", {1});
  EXPECT_FALSE(bad_delete.status);
  EXPECT_TRUE(d.recording->Calls().empty());

  auto linker = NewVersionFilesLinker(d.container, std::shared_ptr<FilesVersionsDao>(std::move(d.dao)));
  FieldCriteria values = {{"name", Operand("x")}};
  for (const FieldCriteria* v : std::vector<const FieldCriteria*>{nullptr, &values}) {
    auto [clause, names] = linker->AppendClause(v);
    EXPECT_EQ(clause.Join, (std::vector<std::string>{"md_files_versions ON md_versions.id = md_files_versions.version_id",
                                                     "md_files ON md_files_versions.file_id = md_files.id"}));
    EXPECT_TRUE(clause.Where.empty());
    EXPECT_TRUE(names.empty());
  }
  EXPECT_FALSE(linker->UpdateAll(ctx, {}).flag);
  EXPECT_EQ(d.loggers->Names(), (std::vector<std::string>{"md_files_versions", "VersionFilesLinker"}));
}

class FilesVersionsDbTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto db = metadata::testing::MigratedDatabase::Open(GetParam());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    h_ = std::make_unique<testing::DaoHarness<FilesVersionsDao>>(db_->bearer(), NewFilesVersionsDao);
    dao_ = std::shared_ptr<FilesVersionsDao>(std::move(h_->dao));
    linker_ = NewVersionFilesLinker(h_->container, dao_);
    model::records::MetadataPackage p;
    p.Id = 1;
    p.Pkgid = p.Name = p.LowercaseName = p.PackageType = "p";
    testing::InsertRow(ctx_, *db_->bearer(), p);
    for (std::int64_t v = 1; v <= 4; ++v) {
      model::records::MetadataVersion row;
      row.Id = v;
      row.PackageId = 1;
      row.Name = row.LowercaseName = std::to_string(v);
      testing::InsertRow(ctx_, *db_->bearer(), row);
    }
    model::records::MetadataFileTarget t;
    t.Id = 5;
    t.Arch = "x86";
    testing::InsertRow(ctx_, *db_->bearer(), t);
    for (std::int64_t f = 10; f <= 12; ++f) {
      model::records::MetadataFile file;
      file.Id = f;
      file.Name = "f" + std::to_string(f);
      file.Sha256 = file.Sha1 = file.Md5 = "x";
      if (f == 12) file.FileTargetId = 5;
      testing::InsertRow(ctx_, *db_->bearer(), file);
    }
    ASSERT_TRUE(dao_->Create(ctx_, {Link(100, 10, 1), Link(101, 10, 4), Link(102, 12, 4)}).flag);
    h_->recording->Reset();
  }
  static MetadataFileVersion Link(std::int64_t id, std::int64_t file, std::int64_t version) {
    MetadataFileVersion l;
    l.Id = id;
    l.FileId = file;
    l.VersionId = version;
    return l;
  }
  std::vector<std::int64_t> LinkIds(std::int64_t version) {
    auto got = linker_->FindByVersionIds(ctx_, {version});
    EXPECT_TRUE(got.has_value());
    std::vector<std::int64_t> out;
    if (got && got->contains(version)) {
      for (const auto& l : got->at(version)) out.push_back(l.Id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::unique_ptr<testing::DaoHarness<FilesVersionsDao>> h_;
  std::shared_ptr<FilesVersionsDao> dao_;
  std::unique_ptr<VersionFilesLinker> linker_;
};

TEST_P(FilesVersionsDbTest, CreateIfNotFound) {
  struct Case {
    const char* name;
    std::vector<MetadataFileVersion> wanted;
    std::vector<std::int64_t> links_of_1;
  };
  const Case cases[] = {
      {"empty", {}, {100}},
      {"pair stored", {Link(200, 10, 1)}, {100}},
      {"new pair", {Link(201, 11, 1)}, {100, 201}},
      {"same new pair twice", {Link(202, 12, 1), Link(203, 12, 1)}, {100, 201, 202, 203}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = linker_->CreateIfNotFound(ctx_, c.wanted);
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_TRUE(out.flag);
    EXPECT_EQ(LinkIds(1), c.links_of_1);
  }
}

TEST_P(FilesVersionsDbTest, FindsAndDeletes) {
  auto compound = linker_->FindCompoundByVersionIds(ctx_, {4, 1, 3});
  ASSERT_TRUE(compound.has_value()) << compound.error().Text();
  ASSERT_EQ(compound->size(), 2u);  // version 3 has no links
  const auto& four = compound->at(4);
  ASSERT_EQ(four.size(), 2u);
  const auto& plain = four[0].FileId == 10 ? four[0] : four[1];
  const auto& targeted = four[0].FileId == 12 ? four[0] : four[1];
  EXPECT_EQ(plain.Name, "f10");
  EXPECT_FALSE(plain.Arch || plain.Dist || plain.Compiler || plain.CompilerVersion);
  EXPECT_EQ(targeted.Arch, "x86");
  EXPECT_EQ(targeted.FileTargetId, 5);
  EXPECT_EQ(targeted.VersionId, 4);

  auto by_file = dao_->FindByEntityIds(ctx_, "file_id", {10});
  ASSERT_TRUE(by_file.has_value());
  EXPECT_EQ(by_file->at(10).size(), 2u);

  auto none = linker_->DeleteByVersionIds(ctx_, {3});
  EXPECT_TRUE(none.status);
  EXPECT_FALSE(none.flag);
  auto two = linker_->DeleteByVersionIds(ctx_, {4});
  EXPECT_TRUE(two.status);
  EXPECT_TRUE(two.flag);
  EXPECT_TRUE(LinkIds(4).empty());
  auto empty = linker_->DeleteAll(ctx_, {});
  EXPECT_TRUE(empty.flag && empty.status);
}

// A wanted child that converts to whatever row it was made with.
// An entity model of another kind than a file.
struct OtherModel : model::dbcommon::EntityModel {
  bool IsEqualUpdateabaleFields(const model::dbcommon::DbEntity&) const override { return false; }
  bool IsSameEntity(const model::dbcommon::DbEntity&) const override { return false; }
  Result<std::shared_ptr<model::dbcommon::DbEntity>> Merge(const model::dbcommon::DbEntity&) const override {
    return Fail(Error("no merge"));
  }
};

TEST_P(FilesVersionsDbTest, InsertAllWritesNothingUnlessEveryModelIsAFileAndEveryRowALink) {
  using FileModel = model::file::Model;
  auto files = std::vector<std::shared_ptr<const model::dbcommon::EntityModel>>{std::make_shared<FileModel>(),
                                                                         std::make_shared<FileModel>()};
  int calls = 0;
  ToFullDbEntityFunc mixed = [&](const model::dbcommon::EntityModel&) -> Result<std::shared_ptr<model::records::Table>> {
    if (calls++ == 0) return std::shared_ptr<model::records::Table>(std::make_shared<MetadataFileVersion>(Link(300, 11, 2)));
    return std::shared_ptr<model::records::Table>(std::make_shared<model::records::MetadataFile>());
  };
  auto refused = linker_->InsertAll(ctx_, mixed, files);
  EXPECT_FALSE(refused.flag);
  ASSERT_FALSE(refused.status);
  EXPECT_NE(refused.status.error().Text().find("to type *dbmodels.MetadataFileVersion"), std::string::npos);
  EXPECT_TRUE(LinkIds(2).empty());

  std::int64_t next = 300;
  ToFullDbEntityFunc links = [&](const model::dbcommon::EntityModel&) -> Result<std::shared_ptr<model::records::Table>> {
    auto id = next++;
    return std::shared_ptr<model::records::Table>(std::make_shared<MetadataFileVersion>(Link(id, 10 + (id % 2), 2)));
  };
  // A model of another kind, even after a file, is never converted.
  auto other = files;
  other.push_back(std::make_shared<OtherModel>());
  auto wrong_kind = linker_->InsertAll(ctx_, links, other);
  EXPECT_FALSE(wrong_kind.flag);
  ASSERT_FALSE(wrong_kind.status);
  EXPECT_NE(wrong_kind.status.error().Text().find("to type *file.Model"), std::string::npos)
      << wrong_kind.status.error().Text();
  EXPECT_EQ(next, 302);
  EXPECT_TRUE(LinkIds(2).empty());

  next = 300;
  auto inserted = linker_->InsertAll(ctx_, links, files);
  ASSERT_TRUE(inserted.status) << inserted.status.error().Text();
  EXPECT_TRUE(inserted.flag);
  EXPECT_EQ(LinkIds(2), (std::vector<std::int64_t>{300, 301}));
}

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, FilesVersionsDbTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, FilesVersionsDbTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace
}  // namespace zv::metadata::db::daos::relations
