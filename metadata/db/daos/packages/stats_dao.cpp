#include "metadata/db/daos/packages/stats_dao.h"

namespace zv::metadata::db::daos::packages {
namespace {

struct Stats {
  using Row = model::records::MetadataPackageStats;
  using Owner = model::records::MetadataPackage;
  static constexpr std::int64_t Row::*kOwner = &Row::PackageId;
  static constexpr bool kRejectRepeated = false;
  static constexpr bool kSkipZeroOwner = false;
  static constexpr bool kNoClause = false;
  static constexpr bool kKeepRowsOnFailure = false;
  static constexpr std::string_view kTable = "md_pkg_stats";
  static constexpr std::string_view kOwnerColumn = "package_id";
  static constexpr std::string_view kOwnerTable = "md_packages";
  static constexpr std::string_view kBuildFailure = "Failed build update statement with error: %v";
  static std::vector<std::string> Fields() { return {"download_count", "follower_count"}; }
};

struct WholeRow {
  using Owner = model::records::MetadataPackage;
  static constexpr bool kRejectRepeated = false;
  static constexpr bool kSkipZeroOwner = true;
  static constexpr std::string_view kOwnerColumn = "package_id";
  static constexpr std::string_view kOwnerTable = "md_packages";
  static constexpr std::string_view kBuildFailure = "";
};

struct VulnsSummary : WholeRow {
  using Row = model::records::MetadataPackageVulnsSummary;
  static constexpr std::int64_t Row::*kOwner = &Row::PackageId;
  static constexpr bool kNoClause = false;
  static constexpr bool kKeepRowsOnFailure = false;
  static constexpr std::string_view kTable = "md_pkg_vulns_sum";
  static std::vector<std::string> Fields() { return {"high", "medium", "low", "info", "unknown", "skipped"}; }
};

struct Descriptions : WholeRow {
  using Row = model::records::MetadataPackageDescription;
  static constexpr std::int64_t Row::*kOwner = &Row::PackageId;
  static constexpr bool kNoClause = true;
  static constexpr bool kKeepRowsOnFailure = true;
  static constexpr std::string_view kTable = "md_pkg_descriptions";
  static std::vector<std::string> Fields() { return {}; }
};

}  // namespace

std::unique_ptr<PackageVulnsSummaryDao> NewPackageVulnsSummaryDao(
    const common::context::container::AppContainer& container) {
  return std::make_unique<internal::StatsDaoImpl<VulnsSummary, PackageVulnsSummaryDao>>(container);
}

std::unique_ptr<PackageDescriptionsDao> NewPackageDescriptionsDao(
    const common::context::container::AppContainer& container) {
  return std::make_unique<internal::StatsDaoImpl<Descriptions, PackageDescriptionsDao>>(container);
}

std::unique_ptr<PackageStatsDao> NewPackageStatsDao(const common::context::container::AppContainer& container) {
  return std::make_unique<internal::StatsDaoImpl<Stats, PackageStatsDao>>(container);
}

}  // namespace zv::metadata::db::daos::packages
