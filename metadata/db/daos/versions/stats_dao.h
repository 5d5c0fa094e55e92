// The one-row-per-version DAOs: statistics (md_ver_stats, the download
// count) and vulnerability summaries (md_ver_vulns_sum). See daos/stats.h;
// FindByVersionIdsAsync sends one StatsResult of the member's rows.
#pragma once

#include <memory>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/stats.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::db::daos::versions {

using VersionStatsDao = VersionStatsDaoOf<model::records::MetadataVersionStats, model::records::MetadataVersion>;
using VersionStatsResult = StatsResult<model::records::MetadataVersionStats>;

using VersionVulnsSummaryDao = VersionOwnerRowDao<model::records::MetadataVersionVulnsSummary, model::records::MetadataVersion>;
using VersionVulnsSummaryResult = StatsResult<model::records::MetadataVersionVulnsSummary>;

std::unique_ptr<VersionStatsDao> NewVersionStatsDao(const common::context::container::AppContainer& container);
std::unique_ptr<VersionVulnsSummaryDao> NewVersionVulnsSummaryDao(
    const common::context::container::AppContainer& container);

}  // namespace zv::metadata::db::daos::versions
