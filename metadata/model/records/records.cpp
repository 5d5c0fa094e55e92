#include "metadata/model/records/records.h"

namespace zv::metadata::model::records {

std::span<const internal::Column<MetadataPackage>> MetadataPackage::Spec() {
  static const internal::Column<MetadataPackage> kSpec[] = {
      {"Id", &MetadataPackage::Id},
      {"Pkgid", &MetadataPackage::Pkgid},
      {"Name", &MetadataPackage::Name},
      {"LowercaseName", &MetadataPackage::LowercaseName},
      {"PackageType", &MetadataPackage::PackageType},
      {"Website", &MetadataPackage::Website},
      {"VcsUrl", &MetadataPackage::VcsUrl},
      {"IssuesUrl", &MetadataPackage::IssuesUrl},
      {"TrimmedDescription", &MetadataPackage::TrimmedDescription},
      {"Created", &MetadataPackage::Created},
      {"Modified", &MetadataPackage::Modified},
      {"Edited", &MetadataPackage::Edited},
      {"RespectsSemver", internal::Flag<MetadataPackage>{&MetadataPackage::RespectsSemver, &MetadataPackage::respectsSemverInteger, "respectsSemverInteger"}},
      {"MinWriteLevel", &MetadataPackage::MinWriteLevel},
      {"LatestVersionName", &MetadataPackage::LatestVersionName},
      {"BaseModelComplete", internal::Flag<MetadataPackage>{&MetadataPackage::BaseModelComplete, &MetadataPackage::baseModelCompleteInteger, "baseModelCompleteInteger"}},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataPackage::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataPackage>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataPackageDescription>> MetadataPackageDescription::Spec() {
  static const internal::Column<MetadataPackageDescription> kSpec[] = {
      {"PackageId", &MetadataPackageDescription::PackageId},
      {"Description", &MetadataPackageDescription::Description},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataPackageDescription::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataPackageDescription>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataPackageQualifier>> MetadataPackageQualifier::Spec() {
  static const internal::Column<MetadataPackageQualifier> kSpec[] = {
      {"Id", &MetadataPackageQualifier::Id},
      {"PackageId", &MetadataPackageQualifier::PackageId},
      {"Name", &MetadataPackageQualifier::Name},
      {"Value", &MetadataPackageQualifier::Value},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataPackageQualifier::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataPackageQualifier>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataPackageUserProperty>> MetadataPackageUserProperty::Spec() {
  static const internal::Column<MetadataPackageUserProperty> kSpec[] = {
      {"Id", &MetadataPackageUserProperty::Id},
      {"PackageId", &MetadataPackageUserProperty::PackageId},
      {"Name", &MetadataPackageUserProperty::Name},
      {"Value", &MetadataPackageUserProperty::Value},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataPackageUserProperty::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataPackageUserProperty>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataPackageTag>> MetadataPackageTag::Spec() {
  static const internal::Column<MetadataPackageTag> kSpec[] = {
      {"Id", &MetadataPackageTag::Id},
      {"PackageId", &MetadataPackageTag::PackageId},
      {"Value", &MetadataPackageTag::Value},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataPackageTag::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataPackageTag>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataPackageStats>> MetadataPackageStats::Spec() {
  static const internal::Column<MetadataPackageStats> kSpec[] = {
      {"PackageId", &MetadataPackageStats::PackageId},
      {"FollowerCount", &MetadataPackageStats::FollowerCount},
      {"DownloadCount", &MetadataPackageStats::DownloadCount},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataPackageStats::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataPackageStats>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataPackageLicense>> MetadataPackageLicense::Spec() {
  static const internal::Column<MetadataPackageLicense> kSpec[] = {
      {"Id", &MetadataPackageLicense::Id},
      {"PackageId", &MetadataPackageLicense::PackageId},
      {"Name", &MetadataPackageLicense::Name},
      {"Source", &MetadataPackageLicense::Source},
      {"Modified", &MetadataPackageLicense::Modified},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataPackageLicense::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataPackageLicense>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataPackageInfoSource>> MetadataPackageInfoSource::Spec() {
  static const internal::Column<MetadataPackageInfoSource> kSpec[] = {
      {"Id", &MetadataPackageInfoSource::Id},
      {"PackageId", &MetadataPackageInfoSource::PackageId},
      {"SourceId", &MetadataPackageInfoSource::SourceId},
      {"Modified", &MetadataPackageInfoSource::Modified},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataPackageInfoSource::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataPackageInfoSource>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataPackageVulnsSummary>> MetadataPackageVulnsSummary::Spec() {
  static const internal::Column<MetadataPackageVulnsSummary> kSpec[] = {
      {"PackageId", &MetadataPackageVulnsSummary::PackageId},
      {"High", &MetadataPackageVulnsSummary::High},
      {"Medium", &MetadataPackageVulnsSummary::Medium},
      {"Low", &MetadataPackageVulnsSummary::Low},
      {"Info", &MetadataPackageVulnsSummary::Info},
      {"Unknown", &MetadataPackageVulnsSummary::Unknown},
      {"Skipped", &MetadataPackageVulnsSummary::Skipped},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataPackageVulnsSummary::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataPackageVulnsSummary>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataVersion>> MetadataVersion::Spec() {
  static const internal::Column<MetadataVersion> kSpec[] = {
      {"Id", &MetadataVersion::Id},
      {"PackageId", &MetadataVersion::PackageId},
      {"Name", &MetadataVersion::Name},
      {"LowercaseName", &MetadataVersion::LowercaseName},
      {"Created", &MetadataVersion::Created},
      {"Ordinal", &MetadataVersion::Ordinal},
      {"MinWriteLevel", &MetadataVersion::MinWriteLevel},
      {"VersionSize", &MetadataVersion::VersionSize},
      {"Modified", &MetadataVersion::Modified},
      {"BaseModelComplete", internal::Flag<MetadataVersion>{&MetadataVersion::BaseModelComplete, &MetadataVersion::baseModelCompleteInteger, "baseModelCompleteInteger"}},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataVersion::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataVersion>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataVersionQualifier>> MetadataVersionQualifier::Spec() {
  static const internal::Column<MetadataVersionQualifier> kSpec[] = {
      {"Id", &MetadataVersionQualifier::Id},
      {"VersionId", &MetadataVersionQualifier::VersionId},
      {"Name", &MetadataVersionQualifier::Name},
      {"Value", &MetadataVersionQualifier::Value},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataVersionQualifier::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataVersionQualifier>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataVersionUserProperty>> MetadataVersionUserProperty::Spec() {
  static const internal::Column<MetadataVersionUserProperty> kSpec[] = {
      {"Id", &MetadataVersionUserProperty::Id},
      {"VersionId", &MetadataVersionUserProperty::VersionId},
      {"Name", &MetadataVersionUserProperty::Name},
      {"Value", &MetadataVersionUserProperty::Value},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataVersionUserProperty::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataVersionUserProperty>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataVersionTag>> MetadataVersionTag::Spec() {
  static const internal::Column<MetadataVersionTag> kSpec[] = {
      {"Id", &MetadataVersionTag::Id},
      {"VersionId", &MetadataVersionTag::VersionId},
      {"Value", &MetadataVersionTag::Value},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataVersionTag::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataVersionTag>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataVersionStats>> MetadataVersionStats::Spec() {
  static const internal::Column<MetadataVersionStats> kSpec[] = {
      {"VersionId", &MetadataVersionStats::VersionId},
      {"DownloadCount", &MetadataVersionStats::DownloadCount},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataVersionStats::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataVersionStats>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataVersionLicense>> MetadataVersionLicense::Spec() {
  static const internal::Column<MetadataVersionLicense> kSpec[] = {
      {"Id", &MetadataVersionLicense::Id},
      {"VersionId", &MetadataVersionLicense::VersionId},
      {"Name", &MetadataVersionLicense::Name},
      {"Source", &MetadataVersionLicense::Source},
      {"Modified", &MetadataVersionLicense::Modified},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataVersionLicense::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataVersionLicense>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataVersionVulnsSummary>> MetadataVersionVulnsSummary::Spec() {
  static const internal::Column<MetadataVersionVulnsSummary> kSpec[] = {
      {"VersionId", &MetadataVersionVulnsSummary::VersionId},
      {"High", &MetadataVersionVulnsSummary::High},
      {"Medium", &MetadataVersionVulnsSummary::Medium},
      {"Low", &MetadataVersionVulnsSummary::Low},
      {"Info", &MetadataVersionVulnsSummary::Info},
      {"Unknown", &MetadataVersionVulnsSummary::Unknown},
      {"Skipped", &MetadataVersionVulnsSummary::Skipped},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataVersionVulnsSummary::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataVersionVulnsSummary>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataVersionRepo>> MetadataVersionRepo::Spec() {
  static const internal::Column<MetadataVersionRepo> kSpec[] = {
      {"Id", &MetadataVersionRepo::Id},
      {"VersionId", &MetadataVersionRepo::VersionId},
      {"RepoId", &MetadataVersionRepo::RepoId},
      {"LeadFilePath", &MetadataVersionRepo::LeadFilePath},
      {"LeadHash", &MetadataVersionRepo::LeadHash},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataVersionRepo::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataVersionRepo>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataVersionContributor>> MetadataVersionContributor::Spec() {
  static const internal::Column<MetadataVersionContributor> kSpec[] = {
      {"Id", &MetadataVersionContributor::Id},
      {"VersionId", &MetadataVersionContributor::VersionId},
      {"ContributorId", &MetadataVersionContributor::ContributorId},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataVersionContributor::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataVersionContributor>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataFileVersion>> MetadataFileVersion::Spec() {
  static const internal::Column<MetadataFileVersion> kSpec[] = {
      {"Id", &MetadataFileVersion::Id},
      {"FileId", &MetadataFileVersion::FileId},
      {"VersionId", &MetadataFileVersion::VersionId},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataFileVersion::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataFileVersion>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataFile>> MetadataFile::Spec() {
  static const internal::Column<MetadataFile> kSpec[] = {
      {"Id", &MetadataFile::Id},
      {"Name", &MetadataFile::Name},
      {"Sha256", &MetadataFile::Sha256},
      {"Sha1", &MetadataFile::Sha1},
      {"Md5", &MetadataFile::Md5},
      {"IsLead", internal::Flag<MetadataFile>{&MetadataFile::IsLead, &MetadataFile::leadInteger, "leadInteger"}},
      {"Length", &MetadataFile::Length},
      {"MimeType", &MetadataFile::MimeType},
      {"FileTargetId", &MetadataFile::FileTargetId},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataFile::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataFile>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataFileQualifier>> MetadataFileQualifier::Spec() {
  static const internal::Column<MetadataFileQualifier> kSpec[] = {
      {"Id", &MetadataFileQualifier::Id},
      {"FileId", &MetadataFileQualifier::FileId},
      {"Name", &MetadataFileQualifier::Name},
      {"Value", &MetadataFileQualifier::Value},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataFileQualifier::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataFileQualifier>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataFileTarget>> MetadataFileTarget::Spec() {
  static const internal::Column<MetadataFileTarget> kSpec[] = {
      {"Id", &MetadataFileTarget::Id},
      {"Arch", &MetadataFileTarget::Arch},
      {"Dist", &MetadataFileTarget::Dist},
      {"Compiler", &MetadataFileTarget::Compiler},
      {"CompilerVersion", &MetadataFileTarget::CompilerVersion},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataFileTarget::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataFileTarget>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataLicense>> MetadataLicense::Spec() {
  static const internal::Column<MetadataLicense> kSpec[] = {
      {"Id", &MetadataLicense::Id},
      {"Name", &MetadataLicense::Name},
      {"Description", &MetadataLicense::Description},
      {"Url", &MetadataLicense::Url},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataLicense::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataLicense>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataSource>> MetadataSource::Spec() {
  static const internal::Column<MetadataSource> kSpec[] = {
      {"Id", &MetadataSource::Id},
      {"Name", &MetadataSource::Name},
      {"Url", &MetadataSource::Url},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataSource::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataSource>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataRepo>> MetadataRepo::Spec() {
  static const internal::Column<MetadataRepo> kSpec[] = {
      {"Id", &MetadataRepo::Id},
      {"Name", &MetadataRepo::Name},
      {"Url", &MetadataRepo::Url},
      {"Type", &MetadataRepo::Type},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataRepo::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataRepo>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataContributor>> MetadataContributor::Spec() {
  static const internal::Column<MetadataContributor> kSpec[] = {
      {"Id", &MetadataContributor::Id},
      {"Name", &MetadataContributor::Name},
      {"Type", &MetadataContributor::Type},
      {"Email", &MetadataContributor::Email},
      {"Url", &MetadataContributor::Url},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataContributor::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataContributor>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataServer>> MetadataServer::Spec() {
  static const internal::Column<MetadataServer> kSpec[] = {
      {"Id", &MetadataServer::Id},
      {"Created", &MetadataServer::Created},
      {"Modified", &MetadataServer::Modified},
      {"Version", &MetadataServer::Version},
      {"LastHeartbeat", &MetadataServer::LastHeartbeat},
      {"BaseUrl", &MetadataServer::BaseUrl},
      {"NodeUniqueId", &MetadataServer::NodeUniqueId},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataServer::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataServer>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataSharedConfig>> MetadataSharedConfig::Spec() {
  static const internal::Column<MetadataSharedConfig> kSpec[] = {
      {"Id", &MetadataSharedConfig::Id},
      {"ConfigName", &MetadataSharedConfig::ConfigName},
      {"Modified", &MetadataSharedConfig::Modified},
      {"Data", &MetadataSharedConfig::Data},
  };
  return kSpec;
}

const std::vector<std::string>& MetadataSharedConfig::ColumnList() {
  static const std::vector<std::string> kList = internal::ColumnList<MetadataSharedConfig>(Spec());
  return kList;
}

std::span<const internal::Column<MetadataFullFilePath>> MetadataFullFilePath::Spec() {
  static const internal::Column<MetadataFullFilePath> kSpec[] = {
      {"FileId", &MetadataFullFilePath::FileId},
      {"RepoName", &MetadataFullFilePath::RepoName},
      {"RepoType", &MetadataFullFilePath::RepoType},
      {"LeadFilePath", &MetadataFullFilePath::LeadFilePath},
  };
  return kSpec;
}

std::span<const internal::Column<MetadataFullPackagePath>> MetadataFullPackagePath::Spec() {
  static const internal::Column<MetadataFullPackagePath> kSpec[] = {
      {"PkgId", &MetadataFullPackagePath::PkgId},
      {"RepoName", &MetadataFullPackagePath::RepoName},
      {"RepoType", &MetadataFullPackagePath::RepoType},
      {"LeadFilePath", &MetadataFullPackagePath::LeadFilePath},
  };
  return kSpec;
}

std::span<const internal::Column<MetadataFullVersionPath>> MetadataFullVersionPath::Spec() {
  static const internal::Column<MetadataFullVersionPath> kSpec[] = {
      {"VersionId", &MetadataFullVersionPath::VersionId},
      {"RepoName", &MetadataFullVersionPath::RepoName},
      {"RepoType", &MetadataFullVersionPath::RepoType},
      {"LeadFilePath", &MetadataFullVersionPath::LeadFilePath},
  };
  return kSpec;
}

std::vector<std::string> PackageColumns() { return MetadataPackage::ColumnList(); }
std::vector<std::string> PackageDescriptionColumns() { return MetadataPackageDescription::ColumnList(); }
std::vector<std::string> PackageQualifierColumns() { return MetadataPackageQualifier::ColumnList(); }
std::vector<std::string> PackageUserPropertyColumns() { return MetadataPackageUserProperty::ColumnList(); }
std::vector<std::string> PackageTagColumns() { return MetadataPackageTag::ColumnList(); }
std::vector<std::string> PackageStatsColumns() { return MetadataPackageStats::ColumnList(); }
std::vector<std::string> PackageLicenseColumns() { return MetadataPackageLicense::ColumnList(); }
std::vector<std::string> PackageInfoSourceColumns() { return MetadataPackageInfoSource::ColumnList(); }
std::vector<std::string> PkgVulnsSummaryColumns() { return MetadataPackageVulnsSummary::ColumnList(); }
std::vector<std::string> VersionColumns() { return MetadataVersion::ColumnList(); }
std::vector<std::string> VersionQualifierColumns() { return MetadataVersionQualifier::ColumnList(); }
std::vector<std::string> VersionUserPropertyColumns() { return MetadataVersionUserProperty::ColumnList(); }
std::vector<std::string> VersionTagColumns() { return MetadataVersionTag::ColumnList(); }
std::vector<std::string> VersionStatsColumns() { return MetadataVersionStats::ColumnList(); }
std::vector<std::string> VersionLicenseColumns() { return MetadataVersionLicense::ColumnList(); }
std::vector<std::string> VerVulnsSummaryColumns() { return MetadataVersionVulnsSummary::ColumnList(); }
std::vector<std::string> VersionRepoColumns() { return MetadataVersionRepo::ColumnList(); }
std::vector<std::string> VersionContributorColumns() { return MetadataVersionContributor::ColumnList(); }
std::vector<std::string> FileVersionColumns() { return MetadataFileVersion::ColumnList(); }
std::vector<std::string> FileColumns() { return MetadataFile::ColumnList(); }
std::vector<std::string> FileQualifierColumns() { return MetadataFileQualifier::ColumnList(); }
std::vector<std::string> FileTargetColumns() { return MetadataFileTarget::ColumnList(); }
std::vector<std::string> LicenseColumns() { return MetadataLicense::ColumnList(); }
std::vector<std::string> SourceColumns() { return MetadataSource::ColumnList(); }
std::vector<std::string> RepoColumns() { return MetadataRepo::ColumnList(); }
std::vector<std::string> ContributorColumns() { return MetadataContributor::ColumnList(); }
std::vector<std::string> ServerColumns() { return MetadataServer::ColumnList(); }
std::vector<std::string> ConfigColumns() { return MetadataSharedConfig::ColumnList(); }
std::vector<std::string> FullFilePathColumns() { return {"md_files_versions.file_id", "md_repos.name", "md_repos.type", "md_ver_repos.lead_file_path"}; }
std::vector<std::string> FullPackagePathColumns() { return {"md_packages.pkgid", "md_repos.name", "md_repos.type", "md_ver_repos.lead_file_path"}; }
std::vector<std::string> FullVersionPathColumns() { return {"md_versions.id", "md_repos.name", "md_repos.type", "md_ver_repos.lead_file_path"}; }
std::string PackagesPkgIdColumn() { return MetadataPackage::ColumnList()[1]; }
std::string PackagesRespectSemverColumn() { return MetadataPackage::ColumnList()[12]; }
std::string PackagesLatestVersionNameColumn() { return MetadataPackage::ColumnList()[14]; }
std::string PackagesBaseModelCompleteIntegerColumn() { return MetadataPackage::ColumnList()[15]; }
std::string VersionsBaseModelCompleteIntegerColumn() { return MetadataVersion::ColumnList()[9]; }

}  // namespace zv::metadata::model::records
