// The one-row-per-package DAOs: statistics (md_pkg_stats, follower and
// download counts), vulnerability summaries (md_pkg_vulns_sum) and
// descriptions (md_pkg_descriptions). See daos/stats.h; FindByPackageIdsAsync
// sends one StatsResult of the member's rows.
#pragma once

#include <memory>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/stats.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::db::daos::packages {

using PackageStatsDao = PackageStatsDaoOf<model::records::MetadataPackageStats, model::records::MetadataPackage>;
using PackageStatsResult = StatsResult<model::records::MetadataPackageStats>;

using PackageVulnsSummaryDao = PackageOwnerRowDao<model::records::MetadataPackageVulnsSummary, model::records::MetadataPackage>;
using PackageVulnsSummaryResult = StatsResult<model::records::MetadataPackageVulnsSummary>;
// AppendClause answers nothing: a description is neither filtered nor sorted on.
using PackageDescriptionsDao = PackageOwnerRowDao<model::records::MetadataPackageDescription, model::records::MetadataPackage>;
using PackageDescriptionsResult = StatsResult<model::records::MetadataPackageDescription>;

std::unique_ptr<PackageStatsDao> NewPackageStatsDao(const common::context::container::AppContainer& container);
std::unique_ptr<PackageVulnsSummaryDao> NewPackageVulnsSummaryDao(
    const common::context::container::AppContainer& container);
std::unique_ptr<PackageDescriptionsDao> NewPackageDescriptionsDao(
    const common::context::container::AppContainer& container);

}  // namespace zv::metadata::db::daos::packages
