// Compound rows: a link-table record read together with the shared row it
// points to, by one join. A compound begins with its whole link record (it
// is one, and answers TableName, the link's column accessors and the owner
// id) and continues with the joined table's columns, less that table's id
// and less the join column when the join is on another column.
//
// Plain values, as the records of records.h.
#pragma once

#include "metadata/model/records/records.h"

namespace zv::metadata::model::records {

// md_ver_contributors joined with md_contributors on its id.
class CompoundContributorVersionContributor
    : public internal::Record<CompoundContributorVersionContributor, MetadataVersionContributor>,
      public DbEntity {
 public:
  std::string Name;
  std::string Type;
  std::optional<std::string> Email;
  std::optional<std::string> Url;

  static std::span<const internal::Column<CompoundContributorVersionContributor>> Spec();
  std::int64_t Identifier() const override { return Id; }
  std::optional<ValueMap> UpdateableColumnsToValues() const override { return std::nullopt; }
};

// md_files with its target (outer join with md_fil_targets).
class CompoundFileTarget : public internal::Record<CompoundFileTarget, MetadataFile> {
 public:
  std::optional<std::string> Arch;
  std::optional<std::string> Dist;
  std::optional<std::string> Compiler;
  std::optional<std::string> CompilerVersion;

  static std::span<const internal::Column<CompoundFileTarget>> Spec();
  // A lead flag that received nothing reads as 0.
  void PostScan() override;
};

// md_files_versions joined with md_files on its id.
class CompoundFileVersionFile : public internal::Record<CompoundFileVersionFile, MetadataFileVersion>,
                                public DbEntity {
 public:
  std::string Name;
  std::string Sha256;
  std::string Sha1;
  std::string Md5;
  bool IsLead = false;
  std::int64_t Length = 0;
  std::optional<std::string> MimeType;
  std::optional<std::int64_t> FileTargetId;
  platform::sql::Value leadInteger;  // raw holder of IsLead

  static std::span<const internal::Column<CompoundFileVersionFile>> Spec();
  void PostScan() override;
  std::int64_t Identifier() const override { return Id; }
  std::optional<ValueMap> UpdateableColumnsToValues() const override { return std::nullopt; }
};

// As CompoundFileVersionFile, with the file's target (outer join).
class CompoundFileVersionFileTarget
    : public internal::Record<CompoundFileVersionFileTarget, CompoundFileVersionFile> {
 public:
  std::optional<std::string> Arch;
  std::optional<std::string> Dist;
  std::optional<std::string> Compiler;
  std::optional<std::string> CompilerVersion;

  static std::span<const internal::Column<CompoundFileVersionFileTarget>> Spec();
  void PostScan() override;
};

// md_pkg_licenses joined with md_licenses by name.
class CompoundLicensePackageLicense
    : public internal::Record<CompoundLicensePackageLicense, MetadataPackageLicense>,
      public DbEntity {
 public:
  std::optional<std::string> Description;
  std::optional<std::string> Url;

  static std::span<const internal::Column<CompoundLicensePackageLicense>> Spec();
  std::int64_t Identifier() const override { return Id; }
  // source and modified of the link row.
  std::optional<ValueMap> UpdateableColumnsToValues() const override;
};

// md_ver_licenses joined with md_licenses by name.
class CompoundLicenseVersionLicense
    : public internal::Record<CompoundLicenseVersionLicense, MetadataVersionLicense>,
      public DbEntity {
 public:
  std::optional<std::string> Description;
  std::optional<std::string> Url;

  static std::span<const internal::Column<CompoundLicenseVersionLicense>> Spec();
  std::int64_t Identifier() const override { return Id; }
  // source and modified of the link row.
  std::optional<ValueMap> UpdateableColumnsToValues() const override;
};

// md_ver_repos joined with md_repos on its id.
class CompoundRepoVersionRepo : public internal::Record<CompoundRepoVersionRepo, MetadataVersionRepo>,
                                public DbEntity {
 public:
  std::string Name;
  std::optional<std::string> Url;
  std::string Type;

  static std::span<const internal::Column<CompoundRepoVersionRepo>> Spec();
  std::int64_t Identifier() const override { return Id; }
  // lead_file_path and lead_hash, NULL when absent (an update clears them).
  std::optional<ValueMap> UpdateableColumnsToValues() const override;
};

// md_pkg_info_sources joined with md_sources on its id.
class CompoundSourcesPackageInfoSources
    : public internal::Record<CompoundSourcesPackageInfoSources, MetadataPackageInfoSource>,
      public DbEntity {
 public:
  std::string Name;
  std::string Url;

  static std::span<const internal::Column<CompoundSourcesPackageInfoSources>> Spec();
  std::int64_t Identifier() const override { return Id; }
  // modified of the link row.
  std::optional<ValueMap> UpdateableColumnsToValues() const override;
};

}  // namespace zv::metadata::model::records
