// The conversions of the GraphQL filter and order arguments of packages,
// versions and files into the DAOs' search filters, with their checks.
//
// Free functions over plain values; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metadata/db/daos/files/files_dao.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/graphql/relay.h"
#include "metadata/util/jobs/epoch.h"

namespace zv::metadata::graphql {

// The PackageFilter input.
struct PackageFilterInput {
  std::optional<std::string> Name;
  std::optional<std::vector<std::string>> PackageTypeIn;
  std::optional<util::jobs::Time> CreatedMin, CreatedMax, ModifiedMin, ModifiedMax;
  std::optional<std::string> LatestVersion;
  std::optional<std::int32_t> VersionCountMin, VersionCountMax;
  std::optional<ListFilter> Tags;
  std::optional<NameValuePatternArray> Properties;
  std::optional<ListFilter> Licenses;
};

struct VulnerabilitiesFilter {
  std::string Level;
  std::int32_t CountMin = 0;
};
using VulnerabilitiesFilterArray = std::vector<VulnerabilitiesFilter>;
// Fails at the first level seen before: "'level' %s must appear only once".
Status Check(const VulnerabilitiesFilterArray& filters);

// The VersionFilter input.
struct VersionSearchFilter {
  std::optional<std::string> Name;
  std::optional<util::jobs::Time> CreatedMin, CreatedMax;
  std::optional<std::string> SizeMin, SizeMax;
  std::optional<ListFilter> Licenses, Tags;
  std::optional<NameValuePatternArray> Properties;
  std::optional<VulnerabilitiesFilterArray> Vulnerabilities;
};

// The FileFilter input.
struct FileSearchFilter {
  std::optional<std::string> Name, SizeMin, SizeMax, Md5, Sha1, Sha256, TargetArch, TargetDist, TargetCompiler,
      TargetCompilerVersion;
};

// The inputs read from a coerced GraphQL record (absent members stay absent).
PackageFilterInput PackageFilterFrom(const gql::Record& r);
VersionSearchFilter VersionFilterFrom(const gql::Record& r);
FileSearchFilter FileFilterFrom(const gql::Record& r);

// A signed 64-bit decimal integer, or the parser's error
// ("strconv.ParseInt: parsing \"12k\": invalid syntax").
Result<std::int64_t> ParseInt64(const std::string& text);

// The complete conversions: filter members, order, `limit` and offset 0.
// Filter and order errors are SyntaxErrors, except the file filter's size
// and one-filter errors, which are plain errors.
Result<db::daos::packages::PackageSearchFilter> SearchPackageFilterToDao(const PackageFilterInput& filter,
                                                                        const std::optional<OrderByArgs>& order,
                                                                        std::int64_t limit);
Result<db::daos::versions::VersionSearchFilter> SearchVersionFilterToDao(const VersionSearchFilter& filter,
                                                                        const std::optional<OrderByArgs>& order,
                                                                        std::int64_t limit);
Result<db::daos::files::FileSearchFilter> SearchFileFilterToDao(const FileSearchFilter& filter,
                                                               const std::optional<OrderByArgs>& order,
                                                               std::int64_t limit);

}  // namespace zv::metadata::graphql
