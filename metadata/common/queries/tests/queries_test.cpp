#include "metadata/common/queries/queries.h"

#include <gtest/gtest.h>

namespace zv::metadata::common::queries {
namespace {

TEST(QueriesTest, PackageComponentNames) {
  using P = PackageComponent;
  const struct {
    const char* name;
    P want;
  } cases[] = {
      {"qualifier", P::kQualifiers},    {"user_properties", P::kUserProperties}, {"userprop", P::kUserProperties},
      {"licenses", P::kLicenses},       {"tag", P::kTags},                       {"stats", P::kStats},
      {"vulnsSummary", P::kVulnsSummary}, {"sources", P::kSources},              {"version", P::kVersions},
      {"versions", P::kVersions},       {"ver", P::kVersions},                   {"versions.repos", P::kVersionRepos},
      {"checksum", P::kVersionFiles},   {"files.checksum", P::kVersionFiles},    {"Checksum", P::kPackage},
      {"file", P::kPackage},            {"files", P::kPackage},                  {"repo", P::kPackage},
      {"repos", P::kPackage},           {"package", P::kPackage},                {"", P::kPackage},
      {"description", P::kPackage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToPackageComponent(c.name), c.want);
  }
}

TEST(QueriesTest, VersionComponentNames) {
  using V = VersionComponent;
  const struct {
    const char* name;
    V want;
  } cases[] = {
      {"qualifiers", V::kQualifiers}, {"user_prop", V::kUserProperties}, {"tags", V::kTags},
      {"stat", V::kStats},            {"license", V::kLicenses},         {"file", V::kFiles},
      {"checksum", V::kFiles},        {"repo", V::kRepos},               {"repositories", V::kRepos},
      {"contributors", V::kContributors}, {"vulnerabilities", V::kVulnsSummary},
      {"version", V::kVersion},       {"versions", V::kVersion},         {"Checksum", V::kVersion},
      {"package", V::kPackage},       {"pkg", V::kPackage},              {"", V::kVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToVersionComponent(c.name), c.want);
  }
}

TEST(QueriesTest, IncludedVersionPartsLoadTheVersions) {
  using P = PackageComponent;
  EXPECT_EQ(IncludeToPackageComponents({"version.files", "qualifiers", "versions.repos", "qualifiers"}),
            (std::vector<P>{P::kVersions, P::kQualifiers, P::kVersions, P::kQualifiers}));
  EXPECT_EQ(ToVersionComponents({"files", "x"}), (std::vector<VersionComponent>{VersionComponent::kFiles,
                                                                               VersionComponent::kVersion}));
}

TEST(QueriesTest, CloneSharesOperandsButNotMaps) {
  PackageQuery q;
  auto list = Operand::ListOf({"a", "b"});
  q.Query = PackageQueryPart{{"$and", {{PackageComponent::kPackage, {{"name", list}}}}}};
  q.Projection = std::vector<PackageComponent>{PackageComponent::kTags};
  q.Sort.Ascending = {"md_packages.name"};
  q.Limit = 5;
  q.Distinct = true;

  PackageQuery c = q.Clone();
  (*c.Query)["$or"][PackageComponent::kTags]["value"] = "x";
  (*c.Query)["$and"][PackageComponent::kPackage]["pkgid"] = "p";
  c.Projection->push_back(PackageComponent::kLicenses);
  c.Sort.Ascending.push_back("md_packages.created");
  EXPECT_EQ(q.Query->size(), 1u);
  EXPECT_EQ(q.Query->at("$and").at(PackageComponent::kPackage).size(), 1u);
  EXPECT_EQ(q.Projection->size(), 1u);
  EXPECT_EQ(q.Sort.Ascending.size(), 1u);
  EXPECT_EQ(c.Limit, 5);
  EXPECT_TRUE(c.Distinct);

  // The list operand is one list for both.
  c.Query->at("$and").at(PackageComponent::kPackage).at("name").list()->push_back("c");
  EXPECT_EQ(q.Query->at("$and").at(PackageComponent::kPackage).at("name").list()->size(), 3u);

  VersionQuery empty;
  VersionQuery ec = empty.Clone();
  EXPECT_FALSE(ec.Query.has_value());
  EXPECT_FALSE(ec.Projection.has_value());
  EXPECT_TRUE(ec.Sort.Ascending.empty());
}

}  // namespace
}  // namespace zv::metadata::common::queries
