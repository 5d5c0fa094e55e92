// The one-row-per-version DAOs: statistics (md_ver_stats, the download
// count) and vulnerability summaries (md_ver_vulns_sum). See daos/stats.h;
// FindByVersionIdsAsync sends one StatsResult of the member's rows.
#pragma once

#include <memory>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/stats.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::db::daos::versions {

using VersionStatsDao = VersionStatsDaoOf<models::MetadataVersionStats, models::MetadataVersion>;
using VersionStatsResult = StatsResult<models::MetadataVersionStats>;

using VersionVulnsSummaryDao = VersionOwnerRowDao<models::MetadataVersionVulnsSummary, models::MetadataVersion>;
using VersionVulnsSummaryResult = StatsResult<models::MetadataVersionVulnsSummary>;

std::unique_ptr<VersionStatsDao> NewVersionStatsDao(const common::context::container::AppContainer& container);
std::unique_ptr<VersionVulnsSummaryDao> NewVersionVulnsSummaryDao(
    const common::context::container::AppContainer& container);

}  // namespace zv::metadata::db::daos::versions
