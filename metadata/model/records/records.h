// The row records of the 28 md_ tables and the three full-path result rows.
// Each record lists its fields in column order (one table per record, from
// which Fields, Values, PostScan and the column list follow), names its
// table, and offers the column-name accessors that statements use.
//
// Records are plain values (see table.h); the column lists are built once,
// on first use, and only read afterwards, from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/model/records/record.h"
#include "metadata/model/records/table.h"

namespace zv::metadata::model::records {

class MetadataPackage : public internal::Record<MetadataPackage, Table> {
 public:
  std::int64_t Id = 0;
  std::string Pkgid;
  std::string Name;
  std::string LowercaseName;
  std::string PackageType;
  std::optional<std::string> Website;
  std::optional<std::string> VcsUrl;
  std::optional<std::string> IssuesUrl;
  std::optional<std::string> TrimmedDescription;
  std::int64_t Created = 0;
  std::int64_t Modified = 0;
  std::optional<std::int64_t> Edited;
  bool RespectsSemver = false;
  std::int64_t MinWriteLevel = 0;
  std::optional<std::string> LatestVersionName;
  bool BaseModelComplete = false;
  platform::sql::Value respectsSemverInteger;  // raw holder of RespectsSemver
  platform::sql::Value baseModelCompleteInteger;  // raw holder of BaseModelComplete

  static std::string_view TableName() { return "md_packages"; }
  static std::span<const internal::Column<MetadataPackage>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  // Every column with its value, id included: the set part of an update.
  ValueMap ValuesMap() const { return model::records::ValuesMap(Values(), ColumnList()); }
};

class MetadataPackageDescription : public internal::Record<MetadataPackageDescription, PackageSubTable> {
 public:
  std::int64_t PackageId = 0;
  Bytes Description;

  static std::string_view TableName() { return "md_pkg_descriptions"; }
  static std::span<const internal::Column<MetadataPackageDescription>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  std::int64_t PackageIdValue() const override { return PackageId; }
};

class MetadataPackageQualifier : public internal::Record<MetadataPackageQualifier, PackageSubTable>, public DbEntity {
 public:
  std::int64_t Id = 0;
  std::int64_t PackageId = 0;
  std::string Name;
  std::optional<std::string> Value;

  static std::string_view TableName() { return "md_pkg_qualifiers"; }
  static std::span<const internal::Column<MetadataPackageQualifier>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  std::int64_t PackageIdValue() const override { return PackageId; }
  std::int64_t Identifier() const override { return Id; }
  // None of the columns is updated in place.
  std::optional<ValueMap> UpdateableColumnsToValues() const override { return std::nullopt; }
};

class MetadataPackageUserProperty : public internal::Record<MetadataPackageUserProperty, PackageSubTable>, public DbEntity {
 public:
  std::int64_t Id = 0;
  std::int64_t PackageId = 0;
  std::string Name;
  std::optional<std::string> Value;

  static std::string_view TableName() { return "md_pkg_user_properties"; }
  static std::span<const internal::Column<MetadataPackageUserProperty>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  std::int64_t PackageIdValue() const override { return PackageId; }
  std::int64_t Identifier() const override { return Id; }
  // None of the columns is updated in place.
  std::optional<ValueMap> UpdateableColumnsToValues() const override { return std::nullopt; }
};

class MetadataPackageTag : public internal::Record<MetadataPackageTag, PackageSubTable>, public DbEntity {
 public:
  std::int64_t Id = 0;
  std::int64_t PackageId = 0;
  std::string Value;

  static std::string_view TableName() { return "md_pkg_tags"; }
  static std::span<const internal::Column<MetadataPackageTag>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  std::int64_t PackageIdValue() const override { return PackageId; }
  std::int64_t Identifier() const override { return Id; }
  // None of the columns is updated in place.
  std::optional<ValueMap> UpdateableColumnsToValues() const override { return std::nullopt; }
};

class MetadataPackageStats : public internal::Record<MetadataPackageStats, PackageSubTable> {
 public:
  std::int64_t PackageId = 0;
  std::int64_t FollowerCount = 0;
  std::int64_t DownloadCount = 0;

  static std::string_view TableName() { return "md_pkg_stats"; }
  static std::span<const internal::Column<MetadataPackageStats>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  std::int64_t PackageIdValue() const override { return PackageId; }
};

class MetadataPackageLicense : public internal::Record<MetadataPackageLicense, PackageSubTable> {
 public:
  std::int64_t Id = 0;
  std::int64_t PackageId = 0;
  std::string Name;
  std::string Source;
  std::int64_t Modified = 0;

  static std::string_view TableName() { return "md_pkg_licenses"; }
  static std::span<const internal::Column<MetadataPackageLicense>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  static std::string LicenseNameColumn() { return ColumnList()[2]; }
  std::int64_t PackageIdValue() const override { return PackageId; }
};

class MetadataPackageInfoSource : public internal::Record<MetadataPackageInfoSource, PackageSubTable> {
 public:
  std::int64_t Id = 0;
  std::int64_t PackageId = 0;
  std::int64_t SourceId = 0;
  std::int64_t Modified = 0;

  static std::string_view TableName() { return "md_pkg_info_sources"; }
  static std::span<const internal::Column<MetadataPackageInfoSource>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  static std::string SourceIdColumn() { return ColumnList()[2]; }
  static std::string ModifiedColumnName() { return ColumnList()[3]; }
  std::int64_t PackageIdValue() const override { return PackageId; }
};

class MetadataPackageVulnsSummary : public internal::Record<MetadataPackageVulnsSummary, PackageSubTable> {
 public:
  std::int64_t PackageId = 0;
  std::int64_t High = 0;
  std::int64_t Medium = 0;
  std::int64_t Low = 0;
  std::int64_t Info = 0;
  std::int64_t Unknown = 0;
  std::int64_t Skipped = 0;

  static std::string_view TableName() { return "md_pkg_vulns_sum"; }
  static std::span<const internal::Column<MetadataPackageVulnsSummary>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  std::int64_t PackageIdValue() const override { return PackageId; }
};

class MetadataVersion : public internal::Record<MetadataVersion, Table> {
 public:
  std::int64_t Id = 0;
  std::int64_t PackageId = 0;
  std::string Name;
  std::string LowercaseName;
  std::int64_t Created = 0;
  std::int64_t Ordinal = 0;
  std::int64_t MinWriteLevel = 0;
  std::optional<std::int64_t> VersionSize;
  std::int64_t Modified = 0;
  bool BaseModelComplete = false;
  platform::sql::Value baseModelCompleteInteger;  // raw holder of BaseModelComplete

  static std::string_view TableName() { return "md_versions"; }
  static std::span<const internal::Column<MetadataVersion>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  // Every column with its value, id included: the set part of an update.
  ValueMap ValuesMap() const { return model::records::ValuesMap(Values(), ColumnList()); }
};

class MetadataVersionQualifier : public internal::Record<MetadataVersionQualifier, VersionSubTable>, public DbEntity {
 public:
  std::int64_t Id = 0;
  std::int64_t VersionId = 0;
  std::string Name;
  std::optional<std::string> Value;

  static std::string_view TableName() { return "md_ver_qualifiers"; }
  static std::span<const internal::Column<MetadataVersionQualifier>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  std::int64_t VersionIdValue() const override { return VersionId; }
  std::int64_t Identifier() const override { return Id; }
  // None of the columns is updated in place.
  std::optional<ValueMap> UpdateableColumnsToValues() const override { return std::nullopt; }
};

class MetadataVersionUserProperty : public internal::Record<MetadataVersionUserProperty, VersionSubTable>, public DbEntity {
 public:
  std::int64_t Id = 0;
  std::int64_t VersionId = 0;
  std::string Name;
  std::optional<std::string> Value;

  static std::string_view TableName() { return "md_ver_user_properties"; }
  static std::span<const internal::Column<MetadataVersionUserProperty>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  std::int64_t VersionIdValue() const override { return VersionId; }
  std::int64_t Identifier() const override { return Id; }
  // None of the columns is updated in place.
  std::optional<ValueMap> UpdateableColumnsToValues() const override { return std::nullopt; }
};

class MetadataVersionTag : public internal::Record<MetadataVersionTag, VersionSubTable>, public DbEntity {
 public:
  std::int64_t Id = 0;
  std::int64_t VersionId = 0;
  std::string Value;

  static std::string_view TableName() { return "md_ver_tags"; }
  static std::span<const internal::Column<MetadataVersionTag>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  std::int64_t VersionIdValue() const override { return VersionId; }
  std::int64_t Identifier() const override { return Id; }
  // None of the columns is updated in place.
  std::optional<ValueMap> UpdateableColumnsToValues() const override { return std::nullopt; }
};

class MetadataVersionStats : public internal::Record<MetadataVersionStats, VersionSubTable> {
 public:
  std::int64_t VersionId = 0;
  std::int64_t DownloadCount = 0;

  static std::string_view TableName() { return "md_ver_stats"; }
  static std::span<const internal::Column<MetadataVersionStats>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  std::int64_t VersionIdValue() const override { return VersionId; }
};

class MetadataVersionLicense : public internal::Record<MetadataVersionLicense, VersionSubTable> {
 public:
  std::int64_t Id = 0;
  std::int64_t VersionId = 0;
  std::string Name;
  std::string Source;
  std::int64_t Modified = 0;

  static std::string_view TableName() { return "md_ver_licenses"; }
  static std::span<const internal::Column<MetadataVersionLicense>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  static std::string LicenseNameColumn() { return ColumnList()[2]; }
  std::int64_t VersionIdValue() const override { return VersionId; }
};

class MetadataVersionVulnsSummary : public internal::Record<MetadataVersionVulnsSummary, VersionSubTable> {
 public:
  std::int64_t VersionId = 0;
  std::int64_t High = 0;
  std::int64_t Medium = 0;
  std::int64_t Low = 0;
  std::int64_t Info = 0;
  std::int64_t Unknown = 0;
  std::int64_t Skipped = 0;

  static std::string_view TableName() { return "md_ver_vulns_sum"; }
  static std::span<const internal::Column<MetadataVersionVulnsSummary>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  std::int64_t VersionIdValue() const override { return VersionId; }
};

class MetadataVersionRepo : public internal::Record<MetadataVersionRepo, VersionSubTable> {
 public:
  std::int64_t Id = 0;
  std::int64_t VersionId = 0;
  std::int64_t RepoId = 0;
  std::optional<std::string> LeadFilePath;
  std::optional<std::string> LeadHash;

  static std::string_view TableName() { return "md_ver_repos"; }
  static std::span<const internal::Column<MetadataVersionRepo>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  static std::string IdColumnName() { return ColumnList()[0]; }
  static std::string VersionIdColumnName() { return ColumnList()[1]; }
  static std::string RepoIdColumnName() { return ColumnList()[2]; }
  static std::string LeadFilePathColumnName() { return ColumnList()[3]; }
  static std::string LeadHashColumnName() { return ColumnList()[4]; }
  std::int64_t VersionIdValue() const override { return VersionId; }
};

class MetadataVersionContributor : public internal::Record<MetadataVersionContributor, VersionSubTable> {
 public:
  std::int64_t Id = 0;
  std::int64_t VersionId = 0;
  std::int64_t ContributorId = 0;

  static std::string_view TableName() { return "md_ver_contributors"; }
  static std::span<const internal::Column<MetadataVersionContributor>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  static std::string ContributorIdColumnName() { return ColumnList()[2]; }
  std::int64_t VersionIdValue() const override { return VersionId; }
};

class MetadataFileVersion : public internal::Record<MetadataFileVersion, VersionSubTable> {
 public:
  std::int64_t Id = 0;
  std::int64_t FileId = 0;
  std::int64_t VersionId = 0;

  static std::string_view TableName() { return "md_files_versions"; }
  static std::span<const internal::Column<MetadataFileVersion>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  static std::string IdColumnName() { return ColumnList()[0]; }
  static std::string FileIdColumnName() { return ColumnList()[1]; }
  static std::string VersionIdColumnName() { return ColumnList()[2]; }
  std::int64_t VersionIdValue() const override { return VersionId; }
};

class MetadataFile : public internal::Record<MetadataFile, Table> {
 public:
  std::int64_t Id = 0;
  std::string Name;
  std::string Sha256;
  std::string Sha1;
  std::string Md5;
  bool IsLead = false;
  std::int64_t Length = 0;
  std::optional<std::string> MimeType;
  std::optional<std::int64_t> FileTargetId;
  platform::sql::Value leadInteger;  // raw holder of IsLead

  static std::string_view TableName() { return "md_files"; }
  static std::span<const internal::Column<MetadataFile>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
};

class MetadataFileQualifier : public internal::Record<MetadataFileQualifier, Table> {
 public:
  std::int64_t Id = 0;
  std::int64_t FileId = 0;
  std::string Name;
  std::optional<std::string> Value;

  static std::string_view TableName() { return "md_fil_qualifiers"; }
  static std::span<const internal::Column<MetadataFileQualifier>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  static std::string ValueColumn() { return ColumnList()[3]; }
};

class MetadataFileTarget : public internal::Record<MetadataFileTarget, Table> {
 public:
  std::int64_t Id = 0;
  std::optional<std::string> Arch;
  std::optional<std::string> Dist;
  std::optional<std::string> Compiler;
  std::optional<std::string> CompilerVersion;

  static std::string_view TableName() { return "md_fil_targets"; }
  static std::span<const internal::Column<MetadataFileTarget>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
};

class MetadataLicense : public internal::Record<MetadataLicense, Table> {
 public:
  std::int64_t Id = 0;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Url;

  static std::string_view TableName() { return "md_licenses"; }
  static std::span<const internal::Column<MetadataLicense>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  static std::string LicenseIdNameColumn() { return ColumnList()[1]; }
};

class MetadataSource : public internal::Record<MetadataSource, Table> {
 public:
  std::int64_t Id = 0;
  std::string Name;
  std::string Url;

  static std::string_view TableName() { return "md_sources"; }
  static std::span<const internal::Column<MetadataSource>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  static std::string IdColumnName() { return ColumnList()[0]; }
};

class MetadataRepo : public internal::Record<MetadataRepo, Table> {
 public:
  std::int64_t Id = 0;
  std::string Name;
  std::optional<std::string> Url;
  std::string Type;

  static std::string_view TableName() { return "md_repos"; }
  static std::span<const internal::Column<MetadataRepo>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
};

class MetadataContributor : public internal::Record<MetadataContributor, Table> {
 public:
  std::int64_t Id = 0;
  std::string Name;
  std::string Type;
  std::optional<std::string> Email;
  std::optional<std::string> Url;

  static std::string_view TableName() { return "md_contributors"; }
  static std::span<const internal::Column<MetadataContributor>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  static std::string IdColumnName() { return ColumnList()[0]; }
};

class MetadataServer : public internal::Record<MetadataServer, Table> {
 public:
  std::string Id;
  std::int64_t Created = 0;
  std::int64_t Modified = 0;
  std::string Version;
  std::int64_t LastHeartbeat = 0;
  std::string BaseUrl;
  std::int64_t NodeUniqueId = 0;

  static std::string_view TableName() { return "md_servers"; }
  static std::span<const internal::Column<MetadataServer>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
  static std::string ModifiedColumnName() { return ColumnList()[2]; }
  static std::string VersionColumnName() { return ColumnList()[3]; }
  static std::string LastHeartbeatColumnName() { return ColumnList()[4]; }
  static std::string BaseUrlColumnName() { return ColumnList()[5]; }
  static std::string NodeUniqueIdColumnName() { return ColumnList()[6]; }
};

class MetadataSharedConfig : public internal::Record<MetadataSharedConfig, Table> {
 public:
  std::int64_t Id = 0;
  std::string ConfigName;
  std::int64_t Modified = 0;
  Bytes Data;

  static std::string_view TableName() { return "md_configs"; }
  static std::span<const internal::Column<MetadataSharedConfig>> Spec();
  // The column list, built once from the field names.
  static const std::vector<std::string>& ColumnList();
};

// A result row of the full-path queries; no table of its own.
class MetadataFullFilePath : public internal::Record<MetadataFullFilePath, Table> {
 public:
  std::int64_t FileId = 0;
  std::string RepoName;
  std::string RepoType;
  std::optional<std::string> LeadFilePath;

  static std::span<const internal::Column<MetadataFullFilePath>> Spec();
};

// A result row of the full-path queries; no table of its own.
class MetadataFullPackagePath : public internal::Record<MetadataFullPackagePath, Table> {
 public:
  std::string PkgId;
  std::string RepoName;
  std::string RepoType;
  std::optional<std::string> LeadFilePath;

  static std::span<const internal::Column<MetadataFullPackagePath>> Spec();
};

// A result row of the full-path queries; no table of its own.
class MetadataFullVersionPath : public internal::Record<MetadataFullVersionPath, Table> {
 public:
  std::int64_t VersionId = 0;
  std::string RepoName;
  std::string RepoType;
  std::optional<std::string> LeadFilePath;

  static std::span<const internal::Column<MetadataFullVersionPath>> Spec();
};

// Fresh copies of the column lists, which the caller may change.
std::vector<std::string> PackageColumns();
std::vector<std::string> PackageDescriptionColumns();
std::vector<std::string> PackageQualifierColumns();
std::vector<std::string> PackageUserPropertyColumns();
std::vector<std::string> PackageTagColumns();
std::vector<std::string> PackageStatsColumns();
std::vector<std::string> PackageLicenseColumns();
std::vector<std::string> PackageInfoSourceColumns();
std::vector<std::string> PkgVulnsSummaryColumns();
std::vector<std::string> VersionColumns();
std::vector<std::string> VersionQualifierColumns();
std::vector<std::string> VersionUserPropertyColumns();
std::vector<std::string> VersionTagColumns();
std::vector<std::string> VersionStatsColumns();
std::vector<std::string> VersionLicenseColumns();
std::vector<std::string> VerVulnsSummaryColumns();
std::vector<std::string> VersionRepoColumns();
std::vector<std::string> VersionContributorColumns();
std::vector<std::string> FileVersionColumns();
std::vector<std::string> FileColumns();
std::vector<std::string> FileQualifierColumns();
std::vector<std::string> FileTargetColumns();
std::vector<std::string> LicenseColumns();
std::vector<std::string> SourceColumns();
std::vector<std::string> RepoColumns();
std::vector<std::string> ContributorColumns();
std::vector<std::string> ServerColumns();
std::vector<std::string> ConfigColumns();
std::vector<std::string> FullFilePathColumns();
std::vector<std::string> FullPackagePathColumns();
std::vector<std::string> FullVersionPathColumns();

// Stand-alone column names at fixed places of the package and version lists.
std::string PackagesPkgIdColumn();
std::string PackagesRespectSemverColumn();
std::string PackagesLatestVersionNameColumn();
std::string PackagesBaseModelCompleteIntegerColumn();
std::string VersionsBaseModelCompleteIntegerColumn();

}  // namespace zv::metadata::model::records
