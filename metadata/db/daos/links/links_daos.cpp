#include "metadata/db/daos/links/links_daos.h"

#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/model/package/license/license.h"
#include "metadata/model/package/source/source.h"
#include "metadata/model/version/contributor/contributor.h"
#include "metadata/model/version/license/license.h"

namespace zv::metadata::db::daos::links {
namespace {

using internal::LinkDaoImpl;

struct VersionSide {
  static constexpr std::string_view kOwnerColumn = "version_id";
  static std::pair<AppendClause, std::vector<std::string>> Join(const std::string& table) {
    return versions::AppendVersionClauseOnlyJoin(table);
  }
  template <class C, class N>
  static Status Collect(const zv::Context& ctx, commons::log::Logger& log, Rows&& rows, C&& collect,
                        N&& new_row) {
    return versions::AppendRows(ctx, log, std::move(rows), collect, new_row);
  }
};

struct PackageSide {
  static constexpr std::string_view kOwnerColumn = "package_id";
  static std::pair<AppendClause, std::vector<std::string>> Join(const std::string& table) {
    return packages::AppendPackageClauseOnlyJoin(table);
  }
  template <class C, class N>
  static Status Collect(const zv::Context& ctx, commons::log::Logger& log, Rows&& rows, C&& collect,
                        N&& new_row) {
    return packages::AppendRows(ctx, log, std::move(rows), collect, new_row);
  }
};

struct Contributors : VersionSide {
  using Row = model::records::MetadataVersionContributor;
  using Compound = model::records::CompoundContributorVersionContributor;
  using Model = model::version::contributor::Model;
  static constexpr std::string_view kTable = "md_ver_contributors";
  static constexpr std::string_view kEntityTable = "md_contributors";
  static constexpr std::string_view kEntityJoinColumn = "id";
  static constexpr std::string_view kLinkJoinColumn = "contributor_id";
  static constexpr std::string_view kRowName = "MetadataVersionContributor";
  static constexpr std::string_view kModelName = "contributor.Model";
  static const std::vector<std::string>& EntityColumns() { return model::records::MetadataContributor::ColumnList(); }
};

struct VersionLicenses : VersionSide {
  using Row = model::records::MetadataVersionLicense;
  using Compound = model::records::CompoundLicenseVersionLicense;
  using Model = model::version::license::Model;
  static constexpr std::string_view kTable = "md_ver_licenses";
  static constexpr std::string_view kEntityTable = "md_licenses";
  static constexpr std::string_view kEntityJoinColumn = "name";
  static constexpr std::string_view kLinkJoinColumn = "name";
  static constexpr std::string_view kRowName = "MetadataVersionLicense";
  static constexpr std::string_view kModelName = "license.Model";
  static const std::vector<std::string>& EntityColumns() { return model::records::MetadataLicense::ColumnList(); }
};

struct PackageLicenses : PackageSide {
  using Row = model::records::MetadataPackageLicense;
  using Compound = model::records::CompoundLicensePackageLicense;
  using Model = model::package::license::Model;
  static constexpr std::string_view kTable = "md_pkg_licenses";
  static constexpr std::string_view kEntityTable = "md_licenses";
  static constexpr std::string_view kEntityJoinColumn = "name";
  static constexpr std::string_view kLinkJoinColumn = "name";
  static constexpr std::string_view kRowName = "MetadataPackageLicense";
  static constexpr std::string_view kModelName = "license.Model";
  static const std::vector<std::string>& EntityColumns() { return model::records::MetadataLicense::ColumnList(); }
};

struct InfoSources : PackageSide {
  using Row = model::records::MetadataPackageInfoSource;
  using Compound = model::records::CompoundSourcesPackageInfoSources;
  using Model = model::package::source::Model;
  static constexpr std::string_view kTable = "md_pkg_info_sources";
  static constexpr std::string_view kEntityTable = "md_sources";
  static constexpr std::string_view kEntityJoinColumn = "id";
  static constexpr std::string_view kLinkJoinColumn = "source_id";
  static constexpr std::string_view kRowName = "MetadataPackageInfoSource";
  static constexpr std::string_view kModelName = "source.Model";
  static const std::vector<std::string>& EntityColumns() { return model::records::MetadataSource::ColumnList(); }
};

}  // namespace

std::unique_ptr<VersionContributorsDao> NewVersionContributorsDao(const AppContainer& container) {
  return std::make_unique<LinkDaoImpl<Contributors, VersionContributorsDao>>(container);
}

std::unique_ptr<VersionLicensesDao> NewVersionLicensesDao(const AppContainer& container) {
  return std::make_unique<LinkDaoImpl<VersionLicenses, VersionLicensesDao>>(container);
}

std::unique_ptr<PackageLicensesDao> NewPackageLicensesDao(const AppContainer& container) {
  return std::make_unique<LinkDaoImpl<PackageLicenses, PackageLicensesDao>>(container);
}

std::unique_ptr<PackageInfoSourcesDao> NewPackageInfoSourcesDao(const AppContainer& container) {
  return std::make_unique<LinkDaoImpl<InfoSources, PackageInfoSourcesDao>>(container);
}

}  // namespace zv::metadata::db::daos::links
