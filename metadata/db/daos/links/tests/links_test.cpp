// The link DAO family: statement shapes of every member through an offline
// bearer, and the members on migrated databases (SQLite here; PostgreSQL
// and MariaDB when built with ZV_SERVER_DIALECTS).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "metadata/base/db/database_bearer.h"
#include "metadata/db/daos/links/links_daos.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/model/package/license/license.h"
#include "metadata/model/package/source/source.h"
#include "metadata/model/version/contributor/contributor.h"
#include "metadata/model/version/license/license.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::links {
namespace {

using daos::testing::DaoHarness;
using model::records::CompoundLicenseVersionLicense;
using model::records::MetadataPackageInfoSource;
using model::records::MetadataPackageLicense;
using model::records::MetadataVersionContributor;
using model::records::MetadataVersionLicense;
using base::db::NewOfflineDatabaseBearer;
using VersionLicenseModel = model::version::license::Model;
using PackageLicenseModel = model::package::license::Model;
using ContributorModel = model::version::contributor::Model;
using SourceModel = model::package::source::Model;
using Models = std::vector<std::shared_ptr<const model::dbcommon::EntityModel>>;

// What one member sends on PostgreSQL: its compound find, its insert and
// its delete by owner, the join of its clause, its logger's name.
struct Expected {
  std::string table, compound, insert, delete_by_owner, join;
};

// Runs the member's compound find of {3}, a one-row Create, the delete by
// owner of {3} and its AppendClause with a filter and a sort, and checks
// them against `want`.
template <class D, class FindCompound, class Remove>
void ExpectStatements(std::unique_ptr<D> (*make)(const AppContainer&), FindCompound find_compound, Remove remove,
                      const Expected& want) {
  SCOPED_TRACE(want.table);
  auto ctx = zv::Context::Background();
  DaoHarness<D> h(NewOfflineDatabaseBearer(Dialect::kPostgres), make);
  (void)find_compound(*h.dao, ctx);
  (void)h.dao->Create(ctx, std::vector<typename D::LinkRow>{typename D::LinkRow{}});
  (void)remove(*h.dao, ctx);
  auto calls = h.recording->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].text, want.compound);
  EXPECT_EQ(calls[0].args, std::vector<Value>{Value(3)});
  EXPECT_EQ(calls[1].text, want.insert);
  EXPECT_EQ(calls[2].text, want.delete_by_owner);
  EXPECT_EQ(h.loggers->Names(), std::vector<std::string>{want.table});
  // Only the join, whatever the values hold.
  FieldCriteria values{{"name", Operand("x")}, {"modified", Operand::Sort(SortArgument{"ascending", Operand()})}};
  for (const FieldCriteria* v : std::array<const FieldCriteria*, 2>{nullptr, &values}) {
    auto [clause, names] = h.dao->AppendClause(v);
    EXPECT_EQ(clause.Join, std::vector<std::string>{want.join});
    EXPECT_TRUE(clause.Where.empty());
    EXPECT_TRUE(clause.Sort.empty());
    EXPECT_TRUE(names.empty());
  }
}

TEST(LinksSqlTest, StatementsOfEveryMember) {
  ExpectStatements(
      NewVersionContributorsDao, [](auto& d, auto& ctx) { return d.FindCompoundByVersionIds(ctx, {3}); },
      [](auto& d, auto& ctx) { return d.DeleteByVersionIds(ctx, {3}); },
      {"md_ver_contributors",
       "SELECT md_ver_contributors.id, md_ver_contributors.version_id, md_ver_contributors.contributor_id, "
       "md_contributors.name, md_contributors.type, md_contributors.email, md_contributors.url FROM "
       "md_ver_contributors JOIN md_contributors on md_contributors.id = md_ver_contributors.contributor_id WHERE "
       "version_id IN ($1)",
       "INSERT INTO md_ver_contributors (id,version_id,contributor_id) VALUES ($1,$2,$3)",
       "DELETE FROM md_ver_contributors WHERE version_id IN ($1)",
       "md_ver_contributors ON md_versions.id = md_ver_contributors.version_id"});
  ExpectStatements(
      NewVersionLicensesDao, [](auto& d, auto& ctx) { return d.FindCompoundByVersionIds(ctx, {3}); },
      [](auto& d, auto& ctx) { return d.Delete(ctx, {3}); },
      {"md_ver_licenses",
       "SELECT md_ver_licenses.id, md_ver_licenses.version_id, md_ver_licenses.name, md_ver_licenses.source, "
       "md_ver_licenses.modified, md_licenses.description, md_licenses.url FROM md_ver_licenses JOIN md_licenses "
       "on md_licenses.name = md_ver_licenses.name WHERE version_id IN ($1)",
       "INSERT INTO md_ver_licenses (id,version_id,name,source,modified) VALUES ($1,$2,$3,$4,$5)",
       "DELETE FROM md_ver_licenses WHERE version_id IN ($1)",
       "md_ver_licenses ON md_versions.id = md_ver_licenses.version_id"});
  ExpectStatements(
      NewPackageLicensesDao, [](auto& d, auto& ctx) { return d.FindCompoundByPackageIds(ctx, {3}); },
      [](auto& d, auto& ctx) { return d.Delete(ctx, {3}); },
      {"md_pkg_licenses",
       "SELECT md_pkg_licenses.id, md_pkg_licenses.package_id, md_pkg_licenses.name, md_pkg_licenses.source, "
       "md_pkg_licenses.modified, md_licenses.description, md_licenses.url FROM md_pkg_licenses JOIN md_licenses "
       "on md_licenses.name = md_pkg_licenses.name WHERE package_id IN ($1)",
       "INSERT INTO md_pkg_licenses (id,package_id,name,source,modified) VALUES ($1,$2,$3,$4,$5)",
       "DELETE FROM md_pkg_licenses WHERE package_id IN ($1)",
       "md_pkg_licenses ON md_packages.id = md_pkg_licenses.package_id"});
  ExpectStatements(
      NewPackageInfoSourcesDao, [](auto& d, auto& ctx) { return d.FindCompoundByPackageIds(ctx, {3}); },
      [](auto& d, auto& ctx) { return d.Delete(ctx, {3}); },
      {"md_pkg_info_sources",
       "SELECT md_pkg_info_sources.id, md_pkg_info_sources.package_id, md_pkg_info_sources.source_id, "
       "md_pkg_info_sources.modified, md_sources.name, md_sources.url FROM md_pkg_info_sources JOIN md_sources on "
       "md_sources.id = md_pkg_info_sources.source_id WHERE package_id IN ($1)",
       "INSERT INTO md_pkg_info_sources (id,package_id,source_id,modified) VALUES ($1,$2,$3,$4)",
       "DELETE FROM md_pkg_info_sources WHERE package_id IN ($1)",
       "md_pkg_info_sources ON md_packages.id = md_pkg_info_sources.package_id"});
}

class LinksDbTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto db = metadata::testing::MigratedDatabase::Open(GetParam());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    h_ = std::make_unique<DaoHarness<VersionLicensesDao>>(db_->bearer(), NewVersionLicensesDao);
    version_licenses_ = h_->dao.get();
    contributors_ = NewVersionContributorsDao(h_->container);
    package_licenses_ = NewPackageLicensesDao(h_->container);
    sources_ = NewPackageInfoSourcesDao(h_->container);

    for (std::int64_t p : {1, 2}) {
      model::records::MetadataPackage row;
      row.Id = p;
      row.Pkgid = row.Name = row.LowercaseName = "p" + std::to_string(p);
      row.PackageType = "generic";
      Insert(row);
    }
    for (std::int64_t v : {7, 8, 9}) {
      model::records::MetadataVersion row;
      row.Id = v;
      row.PackageId = 1;
      row.Name = row.LowercaseName = std::to_string(v);
      Insert(row);
    }
    model::records::MetadataLicense mit;
    mit.Id = 1;
    mit.Name = "MIT";
    mit.Description = "permissive";
    mit.Url = "https://mit.example";
    Insert(mit);
    model::records::MetadataContributor ann;
    ann.Id = 1;
    ann.Name = "ann";
    ann.Type = "author";
    ann.Email = "ann@example.com";
    Insert(ann);
    model::records::MetadataSource src;
    src.Id = 1;
    src.Name = "registry";
    src.Url = "https://registry.example";
    Insert(src);
    h_->recording->Reset();
  }

  template <class R>
  void Insert(const R& row) {
    daos::testing::InsertRow(ctx_, *db_->bearer(), row);
  }
  static MetadataVersionLicense VersionLicense(std::int64_t id, std::int64_t version, std::string name,
                                               std::string source = "pom", std::int64_t modified = 5) {
    MetadataVersionLicense l;
    l.Id = id;
    l.VersionId = version;
    l.Name = std::move(name);
    l.Source = std::move(source);
    l.Modified = modified;
    return l;
  }
  static std::shared_ptr<VersionLicenseModel> LicenseModel(std::string name, std::string source) {
    auto m = std::make_shared<VersionLicenseModel>();
    m->Name = std::move(name);
    m->Source = std::move(source);
    m->Modified = 6;
    return m;
  }
  // The version's stored links as name/source pairs, sorted.
  std::vector<std::string> Stored(std::int64_t version) {
    auto found = version_licenses_->FindByVersionIds(ctx_, {version});
    EXPECT_TRUE(found.has_value()) << found.error().Text();
    std::vector<std::string> out;
    if (found && found->contains(version)) {
      for (const auto& l : found->at(version)) out.push_back(l.Name + "/" + l.Source);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::unique_ptr<DaoHarness<VersionLicensesDao>> h_;
  VersionLicensesDao* version_licenses_ = nullptr;
  std::unique_ptr<VersionContributorsDao> contributors_;
  std::unique_ptr<PackageLicensesDao> package_licenses_;
  std::unique_ptr<PackageInfoSourcesDao> sources_;
};

TEST_P(LinksDbTest, FindsPlainAndJoined) {
  // 7: MIT twice and a name without a license row; 8: MIT; 9: nothing.
  ASSERT_TRUE(version_licenses_
                  ->Create(ctx_, {VersionLicense(1, 7, "MIT"), VersionLicense(2, 7, "MIT", "spdx"),
                                  VersionLicense(3, 7, "Unlisted"), VersionLicense(4, 8, "MIT")})
                  .flag);
  h_->recording->Reset();

  auto none = version_licenses_->FindByVersionIds(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto none_joined = version_licenses_->FindCompoundByVersionIds(ctx_, {});
  ASSERT_TRUE(none_joined.has_value());
  EXPECT_TRUE(h_->recording->Calls().empty());

  auto plain = version_licenses_->FindByVersionIds(ctx_, {7, 7, 9});
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  auto calls = h_->recording->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<Value>{Value(7), Value(9)}));
  EXPECT_FALSE(plain->contains(9));
  ASSERT_EQ(plain->at(7).size(), 3u);

  auto joined = version_licenses_->FindCompoundByVersionIds(ctx_, {7, 8});
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  ASSERT_EQ(joined->at(7).size(), 2u);  // Unlisted has no license row
  std::set<std::string> sources;
  for (const auto& l : joined->at(7)) {
    EXPECT_EQ(l.Name, "MIT");
    EXPECT_EQ(l.Description, "permissive");
    EXPECT_EQ(l.Url, "https://mit.example");
    sources.insert(l.Source);
  }
  EXPECT_EQ(sources, (std::set<std::string>{"pom", "spdx"}));
  ASSERT_EQ(joined->at(8).size(), 1u);
  EXPECT_EQ(joined->at(8)[0].Description, "permissive");

  // A version whose only link names no license row has no compound entry.
  ASSERT_TRUE(version_licenses_->Create(ctx_, {VersionLicense(5, 9, "Unlisted")}).flag);
  auto only_unlisted = version_licenses_->FindCompoundByVersionIds(ctx_, {9});
  ASSERT_TRUE(only_unlisted.has_value());
  EXPECT_FALSE(only_unlisted->contains(9));
}

TEST_P(LinksDbTest, BatchesOf200InFirstOccurrenceOrder) {
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 1000; i > 599; --i) ids.push_back(i);  // 401 distinct
  ids.push_back(1000);
  auto found = sources_->FindByPackageIds(ctx_, ids);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  auto calls = h_->recording->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args.size(), 200u);
  EXPECT_EQ(calls[1].args.size(), 200u);
  ASSERT_EQ(calls[2].args.size(), 1u);
  EXPECT_EQ(calls[0].args.front(), Value(1000));
  EXPECT_EQ(calls[1].args.front(), Value(800));
  EXPECT_EQ(calls[2].args.front(), Value(600));
}

TEST_P(LinksDbTest, CreateStopsAtTheFirstFailure) {
  EXPECT_TRUE(version_licenses_->Create(ctx_, {}).flag);
  EXPECT_TRUE(h_->recording->Calls().empty());
  // The second row repeats the first one's id.
  auto created = version_licenses_->Create(
      ctx_, {VersionLicense(1, 7, "MIT"), VersionLicense(1, 7, "Apache"), VersionLicense(3, 7, "BSD")});
  EXPECT_FALSE(created.flag);
  EXPECT_FALSE(created.status);
  EXPECT_EQ(h_->recording->Statements(), 2u);
  EXPECT_EQ(Stored(7), std::vector<std::string>{"MIT/pom"});

  // A contributor link must point at a stored contributor.
  MetadataVersionContributor dangling;
  dangling.Id = 1;
  dangling.VersionId = 7;
  dangling.ContributorId = 99;
  auto refused = contributors_->Create(ctx_, {dangling});
  EXPECT_FALSE(refused.flag);
  EXPECT_FALSE(refused.status);
}

TEST_P(LinksDbTest, DeletesByOwnerAndById) {
  ASSERT_TRUE(version_licenses_
                  ->Create(ctx_, {VersionLicense(1, 7, "MIT"), VersionLicense(2, 7, "Apache"),
                                  VersionLicense(3, 7, "BSD"), VersionLicense(4, 8, "MIT"), VersionLicense(5, 8, "BSD")})
                  .flag);
  struct Case {
    const char* name;
    std::function<WriteOutcome()> run;
    bool flag;
    std::vector<std::string> left7, left8;
  };
  const std::vector<Case> cases = {
      {"an owner without links", [&] { return version_licenses_->Delete(ctx_, {9}); }, false,
       {"Apache/pom", "BSD/pom", "MIT/pom"}, {"BSD/pom", "MIT/pom"}},
      {"no owners", [&] { return version_licenses_->Delete(ctx_, {}); }, true,
       {"Apache/pom", "BSD/pom", "MIT/pom"}, {"BSD/pom", "MIT/pom"}},
      {"link ids of which one is gone", [&] { return version_licenses_->DeleteAll(ctx_, {4, 40}); }, false,
       {"Apache/pom", "BSD/pom", "MIT/pom"}, {"BSD/pom"}},
      {"no link ids", [&] { return version_licenses_->DeleteAll(ctx_, {}); }, true,
       {"Apache/pom", "BSD/pom", "MIT/pom"}, {"BSD/pom"}},
      {"an owner with three links", [&] { return version_licenses_->Delete(ctx_, {7}); }, true, {}, {"BSD/pom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.run();
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_EQ(out.flag, c.flag);
    EXPECT_EQ(Stored(7), c.left7);
    EXPECT_EQ(Stored(8), c.left8);
  }
}

TEST_P(LinksDbTest, UpdateAllWritesOnlyUpdatableColumns) {
  ASSERT_TRUE(version_licenses_->Create(ctx_, {VersionLicense(1, 7, "MIT"), VersionLicense(2, 7, "MIT")}).flag);
  auto nothing = version_licenses_->UpdateAll(ctx_, {});
  EXPECT_FALSE(nothing.flag);
  EXPECT_TRUE(nothing.status);

  auto changed = std::make_shared<CompoundLicenseVersionLicense>();
  static_cast<MetadataVersionLicense&>(*changed) = VersionLicense(1, 7, "renamed", "spdx", 9);
  h_->recording->Reset();
  auto updated = version_licenses_->UpdateAll(ctx_, {changed});
  ASSERT_TRUE(updated.status) << updated.status.error().Text();
  EXPECT_TRUE(updated.flag);
  ASSERT_EQ(h_->recording->Calls().size(), 1u);
  auto text = h_->recording->Calls()[0].text;
  EXPECT_NE(text.find("UPDATE md_ver_licenses SET modified = "), std::string::npos) << text;
  EXPECT_NE(text.find(", source = "), std::string::npos) << text;
  auto stored = version_licenses_->FindByVersionIds(ctx_, {7});
  ASSERT_TRUE(stored.has_value());
  for (const auto& l : stored->at(7)) {
    EXPECT_EQ(l.Name, "MIT");  // never updated
    EXPECT_EQ(l.Source, l.Id == 1 ? "spdx" : "pom");
    EXPECT_EQ(l.Modified, l.Id == 1 ? 9 : 5);
  }

  // Info sources update their modified only.
  MetadataPackageInfoSource link;
  link.Id = 1;
  link.PackageId = 1;
  link.SourceId = 1;
  link.Modified = 1;
  ASSERT_TRUE(sources_->Create(ctx_, {link}).flag);
  auto joined = sources_->FindCompoundByPackageIds(ctx_, {1});
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  ASSERT_EQ(joined->at(1).size(), 1u);
  auto source = std::make_shared<model::records::CompoundSourcesPackageInfoSources>(joined->at(1)[0]);
  EXPECT_EQ(source->Name, "registry");
  EXPECT_EQ(source->Url, "https://registry.example");
  source->Modified = 2;
  source->Name = "ignored";
  h_->recording->Reset();
  ASSERT_TRUE(sources_->UpdateAll(ctx_, {source}).flag);
  EXPECT_NE(h_->recording->Calls()[0].text.find("UPDATE md_pkg_info_sources SET modified = "), std::string::npos);
  auto after = sources_->FindCompoundByPackageIds(ctx_, {1});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->at(1)[0].Modified, 2);
  EXPECT_EQ(after->at(1)[0].Name, "registry");

  // A contributor link has nothing to update: the builder refuses.
  MetadataVersionContributor c;
  c.Id = 1;
  c.VersionId = 7;
  c.ContributorId = 1;
  ASSERT_TRUE(contributors_->Create(ctx_, {c}).flag);
  auto contributor = contributors_->FindCompoundByVersionIds(ctx_, {7});
  ASSERT_TRUE(contributor.has_value());
  ASSERT_EQ(contributor->at(7).size(), 1u);
  EXPECT_EQ(contributor->at(7)[0].Email, "ann@example.com");
  EXPECT_EQ(contributor->at(7)[0].Url, std::nullopt);
  auto refused = contributors_->UpdateAll(
      ctx_, {std::make_shared<model::records::CompoundContributorVersionContributor>(contributor->at(7)[0])});
  EXPECT_FALSE(refused.flag);
  EXPECT_FALSE(refused.status);
}

TEST_P(LinksDbTest, InsertAllChecksEveryModelFirst) {
  ToFullDbEntityFunc to_row = [id = std::int64_t{10}](const model::dbcommon::EntityModel& m) mutable
      -> Result<std::shared_ptr<model::records::Table>> {
    const auto& l = dynamic_cast<const VersionLicenseModel&>(m);
    return std::make_shared<MetadataVersionLicense>(l.ToVersionDaoModel(id++, 7, l.Name));
  };
  EXPECT_TRUE(version_licenses_->InsertAll(ctx_, to_row, {}).flag);

  auto other = std::make_shared<ContributorModel>();
  other->Name = "ann";
  auto mixed = version_licenses_->InsertAll(ctx_, to_row, Models{LicenseModel("MIT", "pom"), other});
  EXPECT_FALSE(mixed.flag);
  ASSERT_FALSE(mixed.status);
  EXPECT_NE(mixed.status.error().Text().find("contributor::Model to type *license.Model"), std::string::npos)
      << mixed.status.error().Text();
  EXPECT_TRUE(h_->recording->Calls().empty());

  // The package side's license model is another kind too.
  auto package_side = std::make_shared<PackageLicenseModel>();
  package_side->Name = "MIT";
  EXPECT_FALSE(version_licenses_->InsertAll(ctx_, to_row, Models{package_side}).status);

  // A row of another kind is refused before anything is written.
  ToFullDbEntityFunc wrong_row = [](const model::dbcommon::EntityModel&) -> Result<std::shared_ptr<model::records::Table>> {
    return std::make_shared<MetadataPackageLicense>();
  };
  auto wrong = version_licenses_->InsertAll(ctx_, wrong_row, Models{LicenseModel("MIT", "pom")});
  EXPECT_FALSE(wrong.flag);
  EXPECT_FALSE(wrong.status);
  EXPECT_TRUE(h_->recording->Calls().empty());

  auto two = version_licenses_->InsertAll(ctx_, to_row, Models{LicenseModel("MIT", "pom"), LicenseModel("BSD", "")});
  ASSERT_TRUE(two.status) << two.status.error().Text();
  EXPECT_TRUE(two.flag);
  EXPECT_EQ(Stored(7), (std::vector<std::string>{"BSD/", "MIT/pom"}));
}

// The patch trio as the storage services drive it: a changed source is
// updated in place, a new name inserted, a missing one deleted.
TEST_P(LinksDbTest, PatchOfOneVersion) {
  ASSERT_TRUE(version_licenses_->Create(ctx_, {VersionLicense(1, 7, "MIT"), VersionLicense(2, 7, "Apache")}).flag);
  model::records::MetadataLicense apache;
  apache.Id = 2;
  apache.Name = "Apache";
  Insert(apache);  // the patch reads joined rows: Apache needs its license row
  auto stored = version_licenses_->FindCompoundByVersionIds(ctx_, {7});
  ASSERT_TRUE(stored.has_value());
  std::vector<std::shared_ptr<model::dbcommon::DbEntity>> entities;
  for (const auto& l : stored->at(7)) entities.push_back(std::make_shared<CompoundLicenseVersionLicense>(l));
  auto patch = model::dbcommon::NewEntityListPatch(entities, Models{LicenseModel("MIT", "spdx"), LicenseModel("BSD", "x")});
  ASSERT_TRUE(patch.has_value());
  ToFullDbEntityFunc to_row = [](const model::dbcommon::EntityModel& m) -> Result<std::shared_ptr<model::records::Table>> {
    const auto& l = dynamic_cast<const VersionLicenseModel&>(m);
    return std::make_shared<MetadataVersionLicense>(l.ToVersionDaoModel(50, 7, l.Name));
  };
  auto applied = UpdateIncremental(ctx_, *version_licenses_, to_row, *patch);
  ASSERT_TRUE(applied.status) << applied.status.error().Text();
  EXPECT_TRUE(applied.flag);
  EXPECT_EQ(Stored(7), (std::vector<std::string>{"BSD/x", "MIT/spdx"}));
  auto ids = version_licenses_->FindByVersionIds(ctx_, {7});
  ASSERT_TRUE(ids.has_value());
  std::set<std::int64_t> kept;
  for (const auto& l : ids->at(7)) kept.insert(l.Id);
  EXPECT_EQ(kept, (std::set<std::int64_t>{1, 50}));
}

TEST_P(LinksDbTest, PackageLicensesOnTheirOwnTable) {
  MetadataPackageLicense l;
  l.Id = 1;
  l.PackageId = 2;
  l.Name = "MIT";
  l.Source = "";
  l.Modified = 3;
  ASSERT_TRUE(package_licenses_->Create(ctx_, {l}).flag);
  EXPECT_TRUE(Stored(7).empty());
  auto joined = package_licenses_->FindCompoundByPackageIds(ctx_, {1, 2});
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  EXPECT_FALSE(joined->contains(1));
  ASSERT_EQ(joined->at(2).size(), 1u);
  EXPECT_EQ(joined->at(2)[0].Source, "");
  EXPECT_EQ(joined->at(2)[0].Url, "https://mit.example");
  auto source = std::make_shared<SourceModel>();
  source->Name = "registry";
  EXPECT_FALSE(package_licenses_->InsertAll(ctx_, nullptr, Models{source}).status);
  auto gone = package_licenses_->Delete(ctx_, {2});
  EXPECT_TRUE(gone.flag);
}

}  // namespace

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, LinksDbTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, LinksDbTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace zv::metadata::db::daos::links
