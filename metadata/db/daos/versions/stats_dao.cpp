#include "metadata/db/daos/versions/stats_dao.h"

namespace zv::metadata::db::daos::versions {
namespace {

struct Stats {
  using Row = model::records::MetadataVersionStats;
  using Owner = model::records::MetadataVersion;
  static constexpr std::int64_t Row::*kOwner = &Row::VersionId;
  static constexpr bool kRejectRepeated = true;
  static constexpr bool kSkipZeroOwner = false;
  static constexpr bool kNoClause = false;
  static constexpr bool kKeepRowsOnFailure = false;
  static constexpr std::string_view kTable = "md_ver_stats";
  static constexpr std::string_view kOwnerColumn = "version_id";
  static constexpr std::string_view kOwnerTable = "md_versions";
  static constexpr std::string_view kBuildFailure = "Failed to build update statement with error: %v";
  static std::vector<std::string> Fields() { return {"download_count"}; }
};

struct VulnsSummary {
  using Row = model::records::MetadataVersionVulnsSummary;
  using Owner = model::records::MetadataVersion;
  static constexpr std::int64_t Row::*kOwner = &Row::VersionId;
  static constexpr bool kRejectRepeated = false;
  static constexpr bool kSkipZeroOwner = true;
  static constexpr bool kNoClause = false;
  static constexpr bool kKeepRowsOnFailure = false;
  static constexpr std::string_view kTable = "md_ver_vulns_sum";
  static constexpr std::string_view kOwnerColumn = "version_id";
  static constexpr std::string_view kOwnerTable = "md_versions";
  static constexpr std::string_view kBuildFailure = "";
  static std::vector<std::string> Fields() { return {"high", "medium", "low", "info", "unknown", "skipped"}; }
};

}  // namespace

std::unique_ptr<VersionVulnsSummaryDao> NewVersionVulnsSummaryDao(
    const common::context::container::AppContainer& container) {
  return std::make_unique<internal::StatsDaoImpl<VulnsSummary, VersionVulnsSummaryDao>>(container);
}

std::unique_ptr<VersionStatsDao> NewVersionStatsDao(const common::context::container::AppContainer& container) {
  return std::make_unique<internal::StatsDaoImpl<Stats, VersionStatsDao>>(container);
}

}  // namespace zv::metadata::db::daos::versions
