// Reads of whole packages: selection, one read per component for all
// selected packages, version counts, and the package-versions storages.

#include "metadata/base/db/context_keys.h"
#include "metadata/db/daos/query.h"
#include "metadata/db/storage/packages/tests/fixture.h"

namespace zv::metadata::db::storage::packages::testing {
namespace {

using metadata::common::queries::FieldCriteria;
using metadata::common::queries::Operand;
using metadata::common::queries::PackageQueryPart;
using metadata::common::queries::SortArgument;

class PackageReadsTest : public PackageDbTest {
 protected:
  std::size_t Queries() const { return h_->recording->Queries(); }
  static PackageQuery Query(PackageQueryPart part, std::vector<PackageComponent> projection = {}) {
    PackageQuery q;
    q.Query = std::move(part);
    q.Projection = std::move(projection);
    return q;
  }
  static PackageQueryPart Pkgids(const std::vector<std::string>& pkgids) {
    PackageQueryPart part;
    part["$and"][PackageComponent::kPackage] = {
        {"pkgid", Operand::ListOf(std::vector<Operand>(pkgids.begin(), pkgids.end()))}};
    return part;
  }
};

// One selection, then one read per requested component for every 200
// packages, however many packages are selected.
TEST_P(PackageReadsTest, ComponentsAreReadOncePer200Packages) {
  const std::vector<PackageComponent> components = {
      PackageComponent::kQualifiers,   PackageComponent::kUserProperties, PackageComponent::kLicenses,
      PackageComponent::kTags,         PackageComponent::kStats,          PackageComponent::kVulnsSummary,
      PackageComponent::kSources,      PackageComponent::kDescription};
  std::vector<std::string> all;
  for (int i = 0; i < 250; ++i) {
    all.push_back("npm://p" + std::to_string(i));
    h_->AddPackage(all.back());
  }
  struct Case {
    std::size_t packages;
    std::vector<PackageComponent> projection;
    std::size_t queries;
  };
  const Case cases[] = {
      {3, {}, 1},
      {3, {PackageComponent::kTags}, 2},
      {3, components, 1 + components.size()},
      {200, components, 1 + components.size()},
      {250, components, 1 + 2 * components.size()},
      {250, {PackageComponent::kPackage, static_cast<PackageComponent>(42)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.packages << " packages, " << c.projection.size() << " components");
    std::vector<std::string> pkgids(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.packages));
    h_->recording->Reset();
    auto got = s_->FindByQuery(h_->ctx, Query(Pkgids(pkgids), c.projection));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->size(), c.packages);
    EXPECT_EQ(Queries(), c.queries);
  }
  h_->recording->Reset();
  auto none = s_->FindByQuery(h_->ctx, Query(Pkgids({"npm://absent"}), components));
  ASSERT_TRUE(none && none->empty());
  EXPECT_EQ(Queries(), 1u);
}

TEST_P(PackageReadsTest, RefusedQueries) {
  h_->AddPackage("npm://r");
  auto with = [](PackageComponent c, FieldCriteria f) {
    PackageQueryPart part;
    part["$and"][c] = std::move(f);
    return part;
  };
  struct Case {
    const char* name;
    PackageQuery query;
    std::string error;
  };
  const Case cases[] = {
      {"projection of version repositories", Query(Pkgids({"npm://r"}), {PackageComponent::kVersionRepos}),
       "component with id 10 doesn't exist"},
      {"projection of version files", Query(Pkgids({"npm://r"}), {PackageComponent::kVersionFiles}),
       "component with id 11 doesn't exist"},
      {"a refused projection beside readable ones",
       Query(Pkgids({"npm://r"}), {PackageComponent::kVersionFiles, PackageComponent::kTags, PackageComponent::kStats}),
       "component with id 11 doesn't exist"},
      {"criteria of an unknown component", Query(with(static_cast<PackageComponent>(42), {{"x", Operand(1)}})),
       "component with id 42 doesn't exist"},
      {"a field of the description", Query(with(PackageComponent::kDescription, {{"description", Operand("x")}})),
       "invalid field requested"},
      {"an unknown field of the tags", Query(with(PackageComponent::kTags, {{"colour", Operand("x")}})),
       "invalid field requested"},
  };
  for (const auto& c : cases) {
    auto got = s_->FindByQuery(h_->ctx, c.query);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

TEST_P(PackageReadsTest, VersionCountsFollowTheBaseModelCompleteSelector) {
  auto p = FullPackage("npm://count", {"1.0.0", "2.0.0", "3.0.0"});
  p->Versions->at(0)->BaseModelComplete = true;
  p->Versions->at(1)->BaseModelComplete = true;
  MustCreate(*p);
  h_->AddPackage("npm://empty");
  auto selecting = [&](std::optional<Operand> selector) {
    auto part = Pkgids({"npm://count", "npm://empty"});
    if (selector) part["$and"][PackageComponent::kVersions]["base_model_complete"] = *selector;
    auto q = Query(std::move(part));
    q.Distinct = true;
    q.Sort.Ascending = {"pkgid"};
    return q;
  };
  struct Case {
    const char* name;
    std::optional<Operand> selector;
    std::map<std::string, std::int64_t> counts;
  };
  const Case cases[] = {
      {"selector 1", Operand(1), {{"npm://count", 2}}},
      {"{$eq: 0}", Operand::MapOf({{"$eq", Operand(0)}}), {{"npm://count", 1}}},
      {"none", std::nullopt, {{"npm://count", 3}, {"npm://empty", 0}}},
  };
  for (const auto& c : cases) {
    auto got = s_->FindByQueryWithVersionsCount(h_->ctx, selecting(c.selector));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    std::map<std::string, std::int64_t> counts;
    for (const auto& m : *got) counts[m->Pkgid] = m->VersionsCount;
    EXPECT_EQ(counts, c.counts) << c.name;
  }
}

TEST_P(PackageReadsTest, SpecificVersionsAndTheSmallLookups) {
  auto p = FullPackage("npm://picked", {"1.0.0", "2.0.0"});
  MustCreate(*p);
  auto got = s_->FindByPkgIdWithSpecificVersions(h_->ctx, "npm://picked", {"2.0.0", "9.9.9"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_NE(got->Package, nullptr);
  EXPECT_GT(got->Id, 0);
  ASSERT_TRUE(got->Package->Versions && got->Package->Versions->size() == 1);
  EXPECT_EQ(got->Package->Versions->front()->Name, "2.0.0");
  EXPECT_EQ(got->Package->VulnsSummary, nullptr);
  ASSERT_TRUE(got->Package->Licenses && got->Package->Licenses->size() == 1);
  ASSERT_TRUE(got->Package->Sources && got->Package->Sources->size() == 1);
  EXPECT_EQ(got->Package->Stats->FollowerCount, 3);

  auto none = s_->FindByPkgIdWithSpecificVersions(h_->ctx, "npm://none", {"1.0.0"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Package, nullptr);
  EXPECT_EQ(none->Id, 0);
  auto absent = s_->FindByPkgId(h_->ctx, "npm://none", AllComponents());
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, nullptr);

  auto latest = s_->LatestVersionNameByPkgid(h_->ctx, "npm://picked");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->Name, "2.0.0");
  auto unknown = s_->LatestVersionNameByPkgid(h_->ctx, "npm://none");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->Name, "");
  EXPECT_EQ(s_->CountPackages(h_->ctx).value_or(-1), 1);
  auto named = s_->FindByName(h_->ctx, "PICKED", {PackageComponent::kTags}, false);
  ASSERT_TRUE(named.has_value());
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ(named->front()->Tags->size(), 1u);
}

TEST_P(PackageReadsTest, SortOnAVersionFieldAndSideBySideReads) {
  auto a = FullPackage("npm://a", {"1.0.0"});
  auto b = FullPackage("npm://b", {"2.0.0"});
  MustCreate(*a);
  MustCreate(*b);
  for (bool parallel : {false, true}) {
    h_->SetParallelSelects(parallel);
    auto q = Query(Pkgids({"npm://a", "npm://b"}), AllComponents());
    q.Sort.Descending = {"versions.name.ignored"};
    auto got = s_->FindByQuery(h_->ctx, q);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(got->at(0)->Pkgid, "npm://b");
    EXPECT_EQ(got->at(1)->Pkgid, "npm://a");
    EXPECT_EQ(got->at(0)->Versions->size(), 1u);
    // Read inside a transaction too: on one connection where it must be.
    auto st = h_->InTransaction([&](const zv::Context& ctx) -> Status {
      auto in = s_->FindByQuery(ctx, q);
      if (!in) return Fail(in.error());
      return in->size() == 2 ? Ok() : Fail(Error("wrong count"));
    });
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
}

TEST_P(PackageReadsTest, PackageVersionsStorages) {
  auto pkg = h_->AddPackage("npm://pv");
  auto other = h_->AddPackage("npm://other");
  // No versions: true, no statement.
  versions::VersionModels none;
  h_->recording->Reset();
  auto empty = Write([&](const zv::Context& ctx) { return side_->versions->Update(ctx, pkg, none); });
  EXPECT_TRUE(empty.flag);
  EXPECT_EQ(h_->recording->Statements() + h_->recording->Queries(), 0u);

  versions::VersionModels vs = {FullVersion("npm://wrong", "1.0.0")};
  ASSERT_TRUE(Write([&](const zv::Context& ctx) { return side_->versions->Create(ctx, pkg, vs); }).flag);
  versions::VersionModels others = {FullVersion("npm://other", "1.0.0")};
  ASSERT_TRUE(Write([&](const zv::Context& ctx) { return side_->versions->Create(ctx, other, others); }).flag);
  EXPECT_EQ(vs[0]->Pkgid, "npm://pv");
  versions::VersionModels mixed = {FullVersion("npm://pv", "1.0.0"), FullVersion("npm://pv", "2.0.0")};
  mixed[0]->Tags->front()->Value = "changed";
  ASSERT_TRUE(Write([&](const zv::Context& ctx) { return side_->versions->Update(ctx, pkg, mixed); }).flag);
  auto found = side_->versions->FindVersionsByNamesAndPackageId(h_->ctx, pkg.Id, {"1.0.0", "2.0.0"});
  ASSERT_TRUE(found && found->size() == 2);
  for (const auto& v : *found) {
    if (v->Name == "1.0.0") {
      EXPECT_EQ(v->Tags->front()->Value, "changed");
    }
  }
  ASSERT_TRUE(Write([&](const zv::Context& ctx) { return side_->versions->Delete(ctx, {pkg.Id}); }).flag);
  EXPECT_EQ(h_->Count("md_versions"), 1);  // the other package's

  // A sort on a repository field is carried; one on a file field never.
  FieldCriteria repo = {{"name", Operand::Sort(SortArgument{metadata::common::queries::kAscending, Operand("r")})}};
  auto [repo_clause, repo_fields] = side_->repos->AppendClause(&repo);
  EXPECT_EQ(repo_fields, std::vector<std::string>{"name"});
  EXPECT_FALSE(repo_clause.Sort.empty());
  EXPECT_FALSE(repo_clause.Where.empty());
  EXPECT_EQ(repo_clause.Join.size(), 3u);
  FieldCriteria file = {{"name", Operand::Sort(SortArgument{metadata::common::queries::kAscending, Operand("f")})}};
  auto [file_clause, file_fields] = side_->files->AppendClause(&file);
  EXPECT_EQ(file_fields, std::vector<std::string>{"name"});
  EXPECT_TRUE(file_clause.Sort.empty());
  EXPECT_FALSE(file_clause.Join.empty());
}

INSTANTIATE_TEST_SUITE_P(
#ifdef ZV_SERVER_DIALECTS
    Servers, PackageReadsTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb)
#else
    Sqlite, PackageReadsTest, ::testing::Values(Dialect::kSqlite)
#endif
);

}  // namespace
}  // namespace zv::metadata::db::storage::packages::testing
