#include "metadata/model/records/records.h"

#include <gtest/gtest.h>

namespace zv::metadata::model::records {
namespace {

using Strings = std::vector<std::string>;

TEST(RecordsTest, ColumnListsFollowTheFieldNames) {
  const struct {
    const char* name;
    Strings got, want;
  } cases[] = {
      {"package", PackageColumns(),
       {"id", "pkgid", "name", "lowercase_name", "package_type", "website", "vcs_url", "issues_url",
        "trimmed_description", "created", "modified", "edited", "respects_semver", "min_write_level",
        "latest_version_name", "base_model_complete"}},
      {"package description", PackageDescriptionColumns(), {"package_id", "description"}},
      {"package qualifier", PackageQualifierColumns(), {"id", "package_id", "name", "value"}},
      {"package user property", PackageUserPropertyColumns(), {"id", "package_id", "name", "value"}},
      {"package tag", PackageTagColumns(), {"id", "package_id", "value"}},
      {"package stats", PackageStatsColumns(), {"package_id", "follower_count", "download_count"}},
      {"package license", PackageLicenseColumns(), {"id", "package_id", "name", "source", "modified"}},
      {"package info source", PackageInfoSourceColumns(), {"id", "package_id", "source_id", "modified"}},
      {"package vulns", PkgVulnsSummaryColumns(),
       {"package_id", "high", "medium", "low", "info", "unknown", "skipped"}},
      {"version", VersionColumns(),
       {"id", "package_id", "name", "lowercase_name", "created", "ordinal", "min_write_level", "version_size",
        "modified", "base_model_complete"}},
      {"version qualifier", VersionQualifierColumns(), {"id", "version_id", "name", "value"}},
      {"version user property", VersionUserPropertyColumns(), {"id", "version_id", "name", "value"}},
      {"version tag", VersionTagColumns(), {"id", "version_id", "value"}},
      {"version stats", VersionStatsColumns(), {"version_id", "download_count"}},
      {"version license", VersionLicenseColumns(), {"id", "version_id", "name", "source", "modified"}},
      {"version vulns", VerVulnsSummaryColumns(),
       {"version_id", "high", "medium", "low", "info", "unknown", "skipped"}},
      {"version repo", VersionRepoColumns(), {"id", "version_id", "repo_id", "lead_file_path", "lead_hash"}},
      {"version contributor", VersionContributorColumns(), {"id", "version_id", "contributor_id"}},
      {"file", FileColumns(),
       {"id", "name", "sha256", "sha1", "md5", "is_lead", "length", "mime_type", "file_target_id"}},
      {"file version", FileVersionColumns(), {"id", "file_id", "version_id"}},
      {"file qualifier", FileQualifierColumns(), {"id", "file_id", "name", "value"}},
      {"file target", FileTargetColumns(), {"id", "arch", "dist", "compiler", "compiler_version"}},
      {"license", LicenseColumns(), {"id", "name", "description", "url"}},
      {"source", SourceColumns(), {"id", "name", "url"}},
      {"repo", RepoColumns(), {"id", "name", "url", "type"}},
      {"contributor", ContributorColumns(), {"id", "name", "type", "email", "url"}},
      {"server", ServerColumns(),
       {"id", "created", "modified", "version", "last_heartbeat", "base_url", "node_unique_id"}},
      {"config", ConfigColumns(), {"id", "config_name", "modified", "data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RecordsTest, AccessorsNameTheirColumns) {
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {MetadataContributor::IdColumnName(), "id"},
      {MetadataSource::IdColumnName(), "id"},
      {MetadataFileVersion::FileIdColumnName(), "file_id"},
      {MetadataFileVersion::VersionIdColumnName(), "version_id"},
      {MetadataVersionRepo::VersionIdColumnName(), "version_id"},
      {MetadataVersionRepo::RepoIdColumnName(), "repo_id"},
      {MetadataVersionRepo::LeadFilePathColumnName(), "lead_file_path"},
      {MetadataVersionRepo::LeadHashColumnName(), "lead_hash"},
      {MetadataVersionContributor::ContributorIdColumnName(), "contributor_id"},
      {MetadataLicense::LicenseIdNameColumn(), "name"},
      {MetadataPackageLicense::LicenseNameColumn(), "name"},
      {MetadataVersionLicense::LicenseNameColumn(), "name"},
      {MetadataPackageInfoSource::SourceIdColumn(), "source_id"},
      {MetadataPackageInfoSource::ModifiedColumnName(), "modified"},
      {MetadataFileQualifier::ValueColumn(), "value"},
      {MetadataServer::ModifiedColumnName(), "modified"},
      {MetadataServer::VersionColumnName(), "version"},
      {MetadataServer::LastHeartbeatColumnName(), "last_heartbeat"},
      {MetadataServer::BaseUrlColumnName(), "base_url"},
      {MetadataServer::NodeUniqueIdColumnName(), "node_unique_id"},
      {PackagesPkgIdColumn(), "pkgid"},
      {PackagesRespectSemverColumn(), "respects_semver"},
      {PackagesLatestVersionNameColumn(), "latest_version_name"},
      {PackagesBaseModelCompleteIntegerColumn(), "base_model_complete"},
      {VersionsBaseModelCompleteIntegerColumn(), "base_model_complete"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordsTest, ListCopiesAreIndependent) {
  auto first = VersionColumns();
  first[0] = "changed";
  first.push_back("more");
  EXPECT_EQ(VersionColumns().front(), "id");
  EXPECT_EQ(VersionColumns().size(), 10u);
  EXPECT_EQ(FullFilePathColumns(),
            (Strings{"md_files_versions.file_id", "md_repos.name", "md_repos.type", "md_ver_repos.lead_file_path"}));
}

TEST(RecordsTest, FieldsMatchColumnListsInLength) {
  MetadataPackage p;
  MetadataVersion v;
  MetadataFile f;
  MetadataFullPackagePath path;
  EXPECT_EQ(p.Fields().size(), PackageColumns().size());
  EXPECT_EQ(v.Fields().size(), VersionColumns().size());
  EXPECT_EQ(f.Fields().size(), FileColumns().size());
  EXPECT_EQ(path.Fields().size(), FullPackagePathColumns().size());
}

TEST(RecordsTest, PackageValuesWriteFlagsAsIntegersAndAbsentAsNull) {
  MetadataPackage p;
  p.RespectsSemver = true;
  p.BaseModelComplete = false;
  p.Website = "";  // present: written as it is
  auto values = p.Values();
  ASSERT_EQ(values.size(), 16u);
  EXPECT_EQ(values[12], Value(1));
  EXPECT_EQ(values[15], Value(0));
  EXPECT_EQ(values[5], Value(""));
  EXPECT_TRUE(values[11].is_null());  // edited
  EXPECT_TRUE(values[14].is_null());  // latest_version_name
}

TEST(RecordsTest, VersionValuesMapHasAllTenColumns) {
  MetadataVersion v;
  v.Id = 9;
  auto m = v.ValuesMap();
  Strings keys;
  for (const auto& [k, _] : m) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"base_model_complete", "created", "id", "lowercase_name", "min_write_level", "modified",
                           "name", "ordinal", "package_id", "version_size"}));
  EXPECT_EQ(m.at("id"), Value(9));
  EXPECT_TRUE(m.at("version_size").is_null());
}

TEST(RecordsTest, PostScanSetsFlagsAndDropsEmptyOptionalTexts) {
  MetadataPackage p;
  auto targets = p.Fields();
  *std::get<Value*>(targets[12]) = Value(Bytes{"1"});
  *std::get<Value*>(targets[15]) = Value(0);
  *std::get<std::optional<std::string>*>(targets[5]) = "";
  *std::get<std::optional<std::string>*>(targets[6]) = "https://vcs";
  p.PostScan();
  EXPECT_TRUE(p.RespectsSemver);
  EXPECT_FALSE(p.BaseModelComplete);
  EXPECT_EQ(p.Website, std::nullopt);
  EXPECT_EQ(p.VcsUrl, "https://vcs");
  EXPECT_EQ(p.respectsSemverInteger, Value(Bytes{"1"}));  // the holder keeps the driver's value
}

TEST(RecordsTest, EntityRecordsOfferNoUpdatableColumns) {
  MetadataPackageQualifier q;
  q.Id = 4;
  MetadataVersionTag t;
  MetadataPackageUserProperty u;
  EXPECT_EQ(q.Identifier(), 4);
  EXPECT_EQ(q.UpdateableColumnsToValues(), std::nullopt);
  EXPECT_EQ(t.UpdateableColumnsToValues(), std::nullopt);
  EXPECT_EQ(u.UpdateableColumnsToValues(), std::nullopt);
  EXPECT_EQ(MetadataPackageQualifier::TableName(), "md_pkg_qualifiers");
}

}  // namespace
}  // namespace zv::metadata::model::records
