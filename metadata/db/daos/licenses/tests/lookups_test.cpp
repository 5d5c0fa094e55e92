// The lookup DAOs (licenses, contributors, sources) on migrated databases.
#include <gtest/gtest.h>

#include "metadata/db/daos/contributors/contributors_dao.h"
#include "metadata/db/daos/licenses/licenses_dao.h"
#include "metadata/db/daos/sources/sources_dao.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::licenses {
namespace {

using model::records::MetadataContributor;
using model::records::MetadataLicense;
using model::records::MetadataSource;

class LookupsTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto d = metadata::testing::MigratedDatabase::Open(GetParam());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    licenses_ = std::make_unique<daos::testing::DaoHarness<LicensesDao>>(db_->bearer(), NewLicensesDao);
  }
  static MetadataLicense License(std::int64_t id, std::string name) {
    MetadataLicense l;
    l.Id = id;
    l.Name = std::move(name);
    return l;
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::unique_ptr<daos::testing::DaoHarness<LicensesDao>> licenses_;
};

TEST_P(LookupsTest, FindsByIdsAndNames) {
  auto& dao = *licenses_->dao;
  std::vector<MetadataLicense> rows;
  for (std::int64_t id = 1; id <= 450; ++id) rows.push_back(License(id, "l" + std::to_string(id)));
  rows[0].Description = "";  // reads back absent
  rows[1].Url = "https://two";
  ASSERT_TRUE(dao.Create(ctx_, rows).flag);
  licenses_->recording->Reset();

  auto none = dao.FindByIds(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto no_names = dao.FindByName(ctx_, {});
  ASSERT_TRUE(no_names.has_value());
  EXPECT_TRUE(no_names->empty());
  EXPECT_EQ(licenses_->recording->Calls().size(), 0u);

  auto repeated = dao.FindByIds(ctx_, {5, 5, 7, 9999});
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->size(), 2u);
  EXPECT_EQ(licenses_->Last().args.size(), 3u);  // 5, 7, 9999

  std::vector<std::int64_t> all;
  for (std::int64_t id = 1; id <= 450; ++id) all.push_back(id);
  auto found = dao.FindByIds(ctx_, all);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->size(), 450u);
  EXPECT_FALSE(found->at(1).Description.has_value());
  EXPECT_EQ(found->at(2).Url, "https://two");
  auto calls = licenses_->recording->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].args.size(), 50u);
  licenses_->recording->Reset();

  std::vector<std::string> names;
  for (std::int64_t id = 1; id <= 201; ++id) names.push_back("l" + std::to_string(id));
  names.push_back("l1");  // read again in the second batch, listed once
  names.push_back("nobody");
  auto by_name = dao.FindByName(ctx_, names);
  ASSERT_TRUE(by_name.has_value()) << by_name.error().Text();
  EXPECT_EQ(by_name->size(), 201u);
  EXPECT_FALSE(by_name->contains("nobody"));
  EXPECT_EQ(licenses_->recording->Calls().size(), 2u);  // IN lists stay at 200

  auto clash = dao.Create(ctx_, {License(1000, "new"), License(1001, "l1")});
  EXPECT_FALSE(clash.flag);
  EXPECT_FALSE(clash.status);
  auto kept = dao.FindByName(ctx_, {"new"});
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->contains("new"));
}

TEST_P(LookupsTest, ClausesAndOtherMembers) {
  FieldCriteria values{{"name", Operand("MIT")}, {"other", Operand(1)}};
  auto [clause, columns] = licenses_->dao->AppendClause("md_ver_licenses", &values);
  EXPECT_EQ(clause.Join, std::vector<std::string>{"md_licenses ON md_ver_licenses.name = md_licenses.name"});
  EXPECT_EQ(columns, std::vector<std::string>{"name"});
  EXPECT_TRUE(clause.Where.contains("md_licenses.name"));
  auto [empty, none] = licenses_->dao->AppendClause("md_ver_licenses", nullptr);
  EXPECT_TRUE(empty.Join.empty());
  EXPECT_TRUE(none.empty());

  daos::testing::DaoHarness<contributors::ContributorsDao> contributors(db_->bearer(),
                                                                        contributors::NewContributorsDao);
  FieldCriteria by_type{{"type", Operand("person")}, {"email", Operand("a@b")}};
  auto [joined, accepted] = contributors.dao->AppendClause("md_ver_contributors", &by_type);
  EXPECT_EQ(joined.Join,
            std::vector<std::string>{"md_contributors ON md_ver_contributors.contributor_id = md_contributors.id"});
  EXPECT_EQ(accepted, (std::vector<std::string>{"type", "email"}));
  MetadataContributor c;
  c.Id = 1;
  c.Name = "ann";
  c.Type = "person";
  c.Email = "";
  ASSERT_TRUE(contributors.dao->Create(ctx_, {c}).flag);
  auto read = contributors.dao->FindByIds(ctx_, {1});
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->at(1).Email.has_value());

  daos::testing::DaoHarness<sources::SourcesDao> sources(db_->bearer(), sources::NewSourcesDao);
  MetadataSource s;
  s.Id = 1;
  s.Name = "npmjs";
  ASSERT_TRUE(sources.dao->Create(ctx_, {s}).flag);  // the url is not nullable: kept empty
  auto source = sources.dao->FindByName(ctx_, {"npmjs"});
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  EXPECT_EQ(source->at("npmjs").Url, "");
}

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, LookupsTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, LookupsTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace
}  // namespace zv::metadata::db::daos::licenses
