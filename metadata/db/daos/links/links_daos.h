// The four link DAOs (see links.h for what the family does):
//   VersionContributorsDao  md_ver_contributors  -> md_contributors by id
//   VersionLicensesDao      md_ver_licenses      -> md_licenses by name
//   PackageLicensesDao      md_pkg_licenses      -> md_licenses by name
//   PackageInfoSourcesDao   md_pkg_info_sources  -> md_sources by id
// The license and source members also delete by owner through Remover's
// Delete; the contributor member through DeleteByVersionIds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/links/links.h"
#include "metadata/model/records/compounds.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::db::daos::links {

using common::context::container::AppContainer;

class VersionContributorsDao
    : public VersionLinkDao<model::records::MetadataVersionContributor, model::records::CompoundContributorVersionContributor> {
 public:
  WriteOutcome DeleteByVersionIds(const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) {
    return DeleteByOwnerIds(ctx, version_ids);
  }
};
using VersionLicensesDao =
    RemovableLinkDao<VersionLinkDao<model::records::MetadataVersionLicense, model::records::CompoundLicenseVersionLicense>>;
using PackageLicensesDao =
    RemovableLinkDao<PackageLinkDao<model::records::MetadataPackageLicense, model::records::CompoundLicensePackageLicense>>;
using PackageInfoSourcesDao =
    RemovableLinkDao<PackageLinkDao<model::records::MetadataPackageInfoSource, model::records::CompoundSourcesPackageInfoSources>>;

std::unique_ptr<VersionContributorsDao> NewVersionContributorsDao(const AppContainer& container);
std::unique_ptr<VersionLicensesDao> NewVersionLicensesDao(const AppContainer& container);
std::unique_ptr<PackageLicensesDao> NewPackageLicensesDao(const AppContainer& container);
std::unique_ptr<PackageInfoSourcesDao> NewPackageInfoSourcesDao(const AppContainer& container);

}  // namespace zv::metadata::db::daos::links
