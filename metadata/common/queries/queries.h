// The query records: a package, version or file search as it reaches the
// storage layer, with the components (the tables a search may name), the
// mapping from the names users write to components, and the sort columns.
//
// Query records are plain values owned by one request. Copying one (Clone)
// gives new maps and lists but shares the operands (see operand.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/common/queries/operand.h"

namespace zv::metadata::common::queries {

// The parts of a package; the numbers are stable map keys.
enum class PackageComponent : int {
  kQualifiers = 1,
  kUserProperties = 2,
  kLicenses = 3,
  kTags = 4,
  kStats = 5,
  kVulnsSummary = 6,
  kSources = 7,
  kDescription = 8,
  kVersions = 9,
  kVersionRepos = 10,
  kVersionFiles = 11,
  kPackage = 12,
};

enum class VersionComponent : int {
  kQualifiers = 1,
  kUserProperties = 2,
  kTags = 3,
  kStats = 4,
  kLicenses = 5,
  kFiles = 6,
  kRepos = 7,
  kContributors = 8,
  kVulnsSummary = 9,
  kVersion = 10,
  kPackage = 11,
};

enum class FileComponent : int { kQualifiers = 1, kTargets = 2, kFile = 3 };

// Field name (a column of the component's table) -> operand.
using FieldCriteria = std::map<std::string, Operand>;
// Logical operator ("$and", "$or") -> component -> criteria.
using PackageQueryPart = std::map<std::string, std::map<PackageComponent, FieldCriteria>>;
using VersionQueryPart = std::map<std::string, std::map<VersionComponent, FieldCriteria>>;
// All criteria conjoined.
using FileQuery = std::map<FileComponent, FieldCriteria>;

struct QuerySort {
  std::vector<std::string> Ascending;
  std::vector<std::string> Descending;

  QuerySort Clone() const { return *this; }
};

// A package or version search: criteria, components to load besides the
// main row, and paging.
template <class Part, class Component>
struct SearchQuery {
  std::optional<Part> Query;
  std::optional<std::vector<Component>> Projection;
  bool Distinct = false;
  QuerySort Sort;
  std::int64_t Limit = 0;  // only a value above 0 limits
  std::int64_t Offset = 0;

  SearchQuery Clone() const { return *this; }
};
using PackageQuery = SearchQuery<PackageQueryPart, PackageComponent>;
using VersionQuery = SearchQuery<VersionQueryPart, VersionComponent>;

// The component a name stands for (exact, case-sensitive); any other name,
// the empty one included, is the package's own row.
PackageComponent ToPackageComponent(std::string_view name);
// Each name through ToPackageComponent, with the versions' repositories and
// files counted as the versions, which loading them means.
std::vector<PackageComponent> IncludeToPackageComponents(const std::vector<std::string>& names);
// As for packages; any other name is the version's own row.
VersionComponent ToVersionComponent(std::string_view name);
std::vector<VersionComponent> ToVersionComponents(const std::vector<std::string>& names);

}  // namespace zv::metadata::common::queries
