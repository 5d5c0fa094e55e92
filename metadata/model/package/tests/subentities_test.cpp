// The sub-entity models against stored rows through the entity-list patch,
// and their row conversions.
#include <gtest/gtest.h>

#include "metadata/model/dbcommon/entity.h"
#include "metadata/model/package/package.h"

namespace zv::metadata::model {
namespace {

using model::dbcommon::DbEntity;
using model::dbcommon::EntityModel;
using model::dbcommon::NewEntityListPatch;
namespace dbm = model::records;

struct Outcome {
  std::size_t inserts = 0;
  std::vector<std::shared_ptr<DbEntity>> updates;
  std::vector<std::int64_t> deletes;
  std::string error;
};

Outcome Patch(std::vector<std::shared_ptr<DbEntity>> stored, std::vector<std::shared_ptr<const EntityModel>> wanted) {
  auto p = NewEntityListPatch(std::move(stored), std::move(wanted));
  if (!p) return Outcome{0, {}, {}, p.error().Text()};
  return Outcome{p->ToInsert().size(), p->ToUpdate(), p->ToDeleteIds(), ""};
}

template <class Row>
std::shared_ptr<Row> NameValueRow(std::int64_t id, std::string name, std::optional<std::string> value) {
  auto r = std::make_shared<Row>();
  r->Id = id;
  r->Name = std::move(name);
  r->Value = std::move(value);
  return r;
}

template <class M>
std::shared_ptr<M> NameValue(std::string name, std::string value) {
  auto m = std::make_shared<M>();
  m->Name = std::move(name);
  m->Value = std::move(value);
  return m;
}

template <class M, class Row, class OtherRow>
void NameValueTable(const char* row_name) {
  SCOPED_TRACE(row_name);
  auto stored = [] { return std::vector<std::shared_ptr<DbEntity>>{NameValueRow<Row>(1, "os", "linux")}; };
  auto same = Patch(stored(), {NameValue<M>("os", "linux")});
  EXPECT_EQ(same.inserts, 0u);
  EXPECT_TRUE(same.updates.empty());
  EXPECT_TRUE(same.deletes.empty());
  auto other_value = Patch(stored(), {NameValue<M>("os", "Linux")});
  EXPECT_EQ(other_value.inserts, 1u);
  EXPECT_EQ(other_value.deletes, std::vector<std::int64_t>{1});
  // A stored NULL value is the empty value.
  auto null_value = Patch({NameValueRow<Row>(2, "os", std::nullopt)}, {NameValue<M>("os", "")});
  EXPECT_EQ(null_value.inserts, 0u);
  EXPECT_TRUE(null_value.deletes.empty());
  // A row of another kind is never the same entity, and Merge refuses it.
  auto other_kind = Patch({NameValueRow<OtherRow>(3, "os", "linux")}, {NameValue<M>("os", "linux")});
  EXPECT_EQ(other_kind.inserts, 1u);
  EXPECT_EQ(other_kind.deletes, std::vector<std::int64_t>{3});
  auto merged = NameValue<M>("os", "linux")->Merge(*NameValueRow<OtherRow>(3, "os", "linux"));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().Text().rfind("failed to convert &{Id:3} of type *dbmodels.Metadata", 0), 0u)
      << merged.error().Text();
  EXPECT_NE(merged.error().Text().find(std::string("to type *dbmodels.") + row_name), std::string::npos);
  // The rows of this Part keep an empty value present.
  auto row = NameValue<M>("os", "")->ToDaoModel(7, 8);
  EXPECT_EQ(row.Value, std::optional<std::string>(""));
}

TEST(SubEntityPatch, NameValueMembers) {
  NameValueTable<version::qualifier::Model, dbm::MetadataVersionQualifier, dbm::MetadataVersionUserProperty>(
      "MetadataVersionQualifier");
  NameValueTable<version::userproperty::Model, dbm::MetadataVersionUserProperty, dbm::MetadataVersionQualifier>(
      "MetadataVersionUserProperty");
  NameValueTable<package::qualifier::Model, dbm::MetadataPackageQualifier, dbm::MetadataVersionQualifier>(
      "MetadataPackageQualifier");
  NameValueTable<package::userproperty::Model, dbm::MetadataPackageUserProperty, dbm::MetadataPackageQualifier>(
      "MetadataPackageUserProperty");
}

template <class M, class Row, class OtherRow>
void TagTable() {
  auto row = [](std::int64_t id, std::string v) {
    auto r = std::make_shared<Row>();
    r->Id = id;
    r->Value = std::move(v);
    return r;
  };
  auto tag = [](std::string v) {
    auto m = std::make_shared<M>();
    m->Value = std::move(v);
    return m;
  };
  // Two equal wanted tags against one stored: the second is inserted.
  auto twice = Patch({row(1, "x")}, {tag("x"), tag("x")});
  EXPECT_EQ(twice.inserts, 1u);
  EXPECT_TRUE(twice.deletes.empty());
  EXPECT_TRUE(twice.updates.empty());
  auto other = std::make_shared<OtherRow>();
  other->Id = 5;
  other->Value = "x";
  auto other_kind = Patch({other}, {tag("x")});
  EXPECT_EQ(other_kind.inserts, 1u);
  EXPECT_EQ(other_kind.deletes, std::vector<std::int64_t>{5});
}

TEST(SubEntityPatch, Tags) {
  TagTable<version::tag::Model, dbm::MetadataVersionTag, dbm::MetadataPackageTag>();
  TagTable<package::tag::Model, dbm::MetadataPackageTag, dbm::MetadataVersionTag>();
}

template <class M, class Compound, class OtherCompound>
void LicenseTable(const char* compound_name) {
  SCOPED_TRACE(compound_name);
  auto stored = [] {
    auto r = std::make_shared<Compound>();
    r->Id = 10;
    r->Name = "MIT";
    r->Source = "a";
    r->Modified = 5;
    r->Description = "stored description";
    return std::vector<std::shared_ptr<DbEntity>>{r};
  };
  auto wanted = [](std::string name, std::string source, std::int64_t modified) {
    auto m = std::make_shared<M>();
    m->Name = std::move(name);
    m->Source = std::move(source);
    m->Modified = modified;
    m->Description = "wanted description";
    return m;
  };
  auto update = Patch(stored(), {wanted("MIT", "b", 9)});
  EXPECT_EQ(update.inserts, 0u);
  ASSERT_EQ(update.updates.size(), 1u);
  EXPECT_TRUE(update.deletes.empty());
  const auto cols = *update.updates[0]->UpdateableColumnsToValues();
  EXPECT_EQ(update.updates[0]->Identifier(), 10);
  EXPECT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols.at("source"), platform::sql::Value("b"));
  EXPECT_EQ(cols.at("modified"), platform::sql::Value(9LL));
  auto unchanged = Patch(stored(), {wanted("MIT", "a", 5)});
  EXPECT_TRUE(unchanged.updates.empty());
  EXPECT_EQ(unchanged.inserts, 0u);
  auto other_case = Patch(stored(), {wanted("mit", "a", 5)});
  EXPECT_EQ(other_case.inserts, 1u);
  EXPECT_EQ(other_case.deletes, std::vector<std::int64_t>{10});
  auto other = std::make_shared<OtherCompound>();
  other->Name = "MIT";
  auto other_kind = Patch({other}, {wanted("MIT", "a", 5)});
  EXPECT_EQ(other_kind.inserts, 1u);
  auto merged = wanted("MIT", "a", 5)->Merge(*other);
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().Text().find(std::string("to type *dbmodels.") + compound_name), std::string::npos);
}

TEST(SubEntityPatch, Licenses) {
  LicenseTable<version::license::Model, dbm::CompoundLicenseVersionLicense, dbm::CompoundLicensePackageLicense>(
      "CompoundLicenseVersionLicense");
  LicenseTable<package::license::Model, dbm::CompoundLicensePackageLicense, dbm::CompoundLicenseVersionLicense>(
      "CompoundLicensePackageLicense");
}

TEST(SubEntityPatch, SourcesUpdateOnlyTheirModifiedTime) {
  auto stored = std::make_shared<dbm::CompoundSourcesPackageInfoSources>();
  stored->Id = 3;
  stored->PackageId = 4;
  stored->SourceId = 5;
  stored->Name = "npm";
  stored->Url = "u1";
  stored->Modified = 1;
  auto wanted = std::make_shared<package::source::Model>();
  wanted->Name = "npm";
  wanted->Url = "u2";
  wanted->Modified = 1;
  EXPECT_TRUE(Patch({stored}, {wanted}).updates.empty());  // a new url alone changes nothing
  wanted->Modified = 2;
  auto out = Patch({stored}, {wanted});
  ASSERT_EQ(out.updates.size(), 1u);
  const auto& row = dynamic_cast<const dbm::CompoundSourcesPackageInfoSources&>(*out.updates[0]);
  EXPECT_EQ(row.Id, 3);
  EXPECT_EQ(row.PackageId, 4);
  EXPECT_EQ(row.SourceId, 5);
  EXPECT_EQ(row.Modified, 2);
  EXPECT_EQ(*row.UpdateableColumnsToValues(), (model::dbcommon::ValueMap{{"modified", platform::sql::Value(2LL)}}));
}

TEST(SubEntityPatch, ContributorsMatchByNameAndAreNeverUpdated) {
  auto stored = std::make_shared<dbm::CompoundContributorVersionContributor>();
  stored->Id = 1;
  stored->Name = "ann";
  stored->Type = "author";
  auto wanted = std::make_shared<version::contributor::Model>();
  wanted->Name = "ann";
  wanted->Type = "maintainer";
  wanted->Email = "a@b";
  auto out = Patch({stored}, {wanted});
  EXPECT_EQ(out.inserts, 0u);
  EXPECT_TRUE(out.updates.empty());
  EXPECT_TRUE(out.deletes.empty());
  const auto row = wanted->ToDaoModel(9);
  EXPECT_EQ(row.Email, std::optional<std::string>("a@b"));
  EXPECT_EQ(row.Url, std::nullopt);
}

std::shared_ptr<dbm::CompoundRepoVersionRepo> RepoRow(std::int64_t id, std::string name,
                                                      std::optional<std::string> path) {
  auto r = std::make_shared<dbm::CompoundRepoVersionRepo>();
  r->Id = id;
  r->VersionId = 2;
  r->RepoId = 3;
  r->Name = std::move(name);
  r->LeadFilePath = std::move(path);
  return r;
}

std::shared_ptr<version::repo::Model> Repo(std::string name, std::string path, std::int64_t downloads = 0) {
  auto m = std::make_shared<version::repo::Model>();
  m->Name = std::move(name);
  m->LeadFilePath = std::move(path);
  m->Url = "http://u";
  m->DownloadCount = downloads;
  return m;
}

TEST(SubEntityPatch, ReposMatchByNameAndLeadPath) {
  auto same = Patch({RepoRow(1, "r1", "a/b")}, {Repo("r1", "a/b")});
  EXPECT_EQ(same.inserts, 0u);
  EXPECT_TRUE(same.updates.empty());
  auto moved = Patch({RepoRow(1, "r1", "a/b")}, {Repo("r1", "a/c")});
  EXPECT_EQ(moved.inserts, 1u);
  EXPECT_EQ(moved.deletes, std::vector<std::int64_t>{1});
  auto empty_path = Patch({RepoRow(1, "r1", std::nullopt)}, {Repo("r1", "")});
  EXPECT_EQ(empty_path.inserts, 0u);
  auto merged = Repo("r1", "a/b")->Merge(*RepoRow(1, "r1", "a/b"));
  ASSERT_TRUE(merged);
  const auto& row = dynamic_cast<const dbm::CompoundRepoVersionRepo&>(**merged);
  EXPECT_EQ(row.Id, 1);
  EXPECT_EQ(row.VersionId, 2);
  EXPECT_EQ(row.RepoId, 3);
  EXPECT_EQ(row.LeadHash, version::repo::HashLeadPath("a/b"));
}

TEST(RepoModel, RowsAndBody) {
  const auto link = Repo("r1", "")->ToVersionDaoModel(1, 2, 3);
  EXPECT_EQ(link.LeadFilePath, std::nullopt);
  EXPECT_EQ(link.LeadHash, std::nullopt);
  const auto with_path = Repo("r1", "a/b")->ToVersionDaoModel(1, 2, 3);
  EXPECT_EQ(with_path.LeadFilePath, std::optional<std::string>("a/b"));
  EXPECT_EQ(with_path.LeadHash, std::optional<std::string>(version::repo::HashLeadPath("a/b")));
  auto no_url = Repo("r1", "");
  no_url->Url.clear();
  EXPECT_EQ(no_url->ToDaoModel(1).Url, std::nullopt);
  // Download counts are read but never written.
  auto read = version::repo::Model::FromRequestModel(common::Json::parse(R"({"name":"r","download_count":7})"));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->DownloadCount, 7);
  EXPECT_EQ((*read)->ToRequestModel().dump(), R"({"name":"r"})");
}

std::set<std::string, std::less<>> Keys(std::initializer_list<const char*> keys) {
  return {keys.begin(), keys.end()};
}

TEST(RepoMerge, Table) {
  const common::List<version::repo::Model> stored = std::vector{Repo("r1", "a/b"), Repo("r2", "c")};
  // The key absent: the stored list even with patched entries.
  auto kept = version::repo::Merge(stored, std::vector{Repo("r3", "x")}, Keys({"name"}), "repos");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0], (*stored)[0]);
  // Present with an empty patch: every stored entry.
  EXPECT_EQ(version::repo::Merge(stored, std::vector<std::shared_ptr<version::repo::Model>>{}, Keys({"repos"}),
                                 "repos")->size(),
            2u);
  // Replace (r1, a/b), add (r1, x), keep (r2, c).
  auto merged =
      version::repo::Merge(stored, std::vector{Repo("r1", "a/b", 3), Repo("r1", "x")}, Keys({"repos"}), "repos");
  ASSERT_EQ(merged->size(), 3u);
  std::map<std::pair<std::string, std::string>, std::int64_t> seen;
  for (const auto& r : *merged) seen[{r->Name, r->LeadFilePath}] = r->DownloadCount;
  EXPECT_EQ(seen, (std::map<std::pair<std::string, std::string>, std::int64_t>{
                      {{"r1", "a/b"}, 3}, {{"r1", "x"}, 0}, {{"r2", "c"}, 0}}));
}

}  // namespace
}  // namespace zv::metadata::model

namespace zv::metadata::model {
namespace {

TEST(SubEntityRows, LicensesAndSources) {
  version::license::Model l;
  l.Name = "MIT";
  l.Source = "s";
  l.Modified = 4;
  const auto license = l.ToDaoModel(1);
  EXPECT_EQ(license.Description, std::nullopt);
  EXPECT_EQ(license.Url, std::nullopt);
  const auto link = l.ToVersionDaoModel(2, 3, "stored-name");
  EXPECT_EQ(link.Name, "stored-name");
  EXPECT_EQ(link.Source, "s");
  EXPECT_EQ(link.Modified, 4);
  const auto pkg_link = l.ToPackageDaoModel(2, 5, "MIT");
  EXPECT_EQ(pkg_link.PackageId, 5);
  l.Url = "http://mit";
  const auto compound = l.ToCompoundLicenseVersionLicense(6, 7);
  EXPECT_EQ(compound.VersionId, 7);
  EXPECT_EQ(compound.Url, std::optional<std::string>("http://mit"));
  EXPECT_EQ(compound.Description, std::nullopt);
  version::license::Model same = l;
  EXPECT_TRUE(l.Equals(same));
  same.Modified = 5;
  EXPECT_FALSE(l.Equals(same));

  package::source::Model s;
  s.Name = "npm";
  s.Modified = 9;
  EXPECT_EQ(s.ToDaoModel(1).Url, "");
  const auto info = s.ToPackageInfoDaoModel(1, 2, 3);
  EXPECT_EQ(info.SourceId, 3);
  EXPECT_EQ(info.Modified, 9);
  EXPECT_EQ(s.ToRequestModel().dump(), R"({"name":"npm","modified":9})");
}

TEST(SubEntityRows, ListsFromRowsAndFromVersions) {
  EXPECT_FALSE(common::FromDaoModels<package::tag::Model>(static_cast<const std::vector<model::records::MetadataPackageTag>*>(nullptr)));
  std::vector<model::records::MetadataPackageUserProperty> rows(2);
  rows[0].Name = "a";
  rows[1].Name = "b";
  rows[1].Value = "v";
  auto models = common::FromDaoModels<package::userproperty::Model>(&rows);
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[1]->Value, "v");
  EXPECT_FALSE(package::tag::FromVersionModel(std::nullopt));
  auto copied = package::qualifier::FromVersionModel(std::vector{NameValue<version::qualifier::Model>("os", "x")});
  ASSERT_EQ(copied->size(), 1u);
  EXPECT_EQ((*copied)[0]->Value, "x");
}

}  // namespace
}  // namespace zv::metadata::model
