// The version storage object and the placement of ordinals.
#include <limits>

#include "metadata/base/logger_bearer.h"
#include "metadata/db/storage/common/components.h"
#include "metadata/db/storage/versions/internal.h"
#include "metadata/model/semver/packages.h"
#include "platform/format/format.h"

namespace zv::metadata::db::storage::versions {

namespace semver = util::semver;
using Operand = metadata::common::queries::Operand;

namespace {

// Division and remainder rounded towards minus infinity: an explicit
// ordinal may be negative, and its bucket is still the one below it.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// floor(o / size) * size + offset, held at the 64-bit bounds for an
// explicit ordinal near them.
std::int64_t BucketEnd(std::int64_t o, std::int64_t size, std::int64_t offset) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t q = FloorDiv(o, size);
  if (q < kMin / size) return kMin + offset;
  const std::int64_t start = q * size;
  return start > kMax - offset ? kMax : start + offset;
}

}  // namespace

namespace internal {

VersionStorageServiceImpl::VersionStorageServiceImpl(const common::AppContainer& container, VersionStorageDeps deps)
    : logger_(container.Logger()->GetLogger("version_storage")), database_(container.Database()), d_(std::move(deps)) {
  daos_map_[VersionComponent::kQualifiers] = d_.qualifiers.get();
  daos_map_[VersionComponent::kUserProperties] = d_.user_properties.get();
  daos_map_[VersionComponent::kTags] = d_.tags.get();
  daos_map_[VersionComponent::kStats] = d_.stats.get();
  daos_map_[VersionComponent::kLicenses] = d_.licenses.get();
  daos_map_[VersionComponent::kFiles] = d_.files.get();
  daos_map_[VersionComponent::kRepos] = d_.repos.get();
  daos_map_[VersionComponent::kContributors] = d_.contributors.get();
  daos_map_[VersionComponent::kVulnsSummary] = d_.vulns_summary.get();
  daos_map_[VersionComponent::kVersion] = d_.versions.get();
  daos_map_[VersionComponent::kPackage] = d_.package_linker.get();
  namespace vdaos = daos::versions;
  reads_.Read(VersionComponent::kQualifiers, d_.qualifiers.get(), &vdaos::VersionQualifiersResult::Rows,
              &Components::qualifiers);
  reads_.Read(VersionComponent::kUserProperties, d_.user_properties.get(),
              &vdaos::VersionUserPropertiesResult::Rows, &Components::user_properties);
  reads_.Read(VersionComponent::kTags, d_.tags.get(), &vdaos::VersionTagsResult::Rows, &Components::tags);
  reads_.Read(VersionComponent::kStats, d_.stats.get(), &vdaos::VersionStatsResult::Stats, &Components::stats);
  reads_.Read(VersionComponent::kLicenses, d_.licenses.get(), &VersionLicensesResult::Models, &Components::licenses);
  reads_.Read(VersionComponent::kFiles, d_.files.get(), &versionfiles::VersionFilesResult::Files, &Components::files);
  reads_.Read(VersionComponent::kRepos, d_.repos.get(), &VersionRepoResult::Models, &Components::repos);
  reads_.Read(VersionComponent::kContributors, d_.contributors.get(), &VersionContributorsResult::Models,
              &Components::contributors);
  reads_.Read(VersionComponent::kVulnsSummary, d_.vulns_summary.get(), &vdaos::VersionVulnsSummaryResult::Stats,
              &Components::vulns);
}

Result<std::int64_t> VersionStorageServiceImpl::CalcOrdinal(const zv::Context& ctx, const MetadataPackage& package,
                                                            const std::string& name) {
  auto ordinal = calcSemverOrdinalWithFallback(ctx, package, name);
  if (!ordinal) {
    return Fail(Errorf("failed to calculate ordinal for pkg (%v) of version: (%v): %w", package.Pkgid, name,
                       ordinal.error()));
  }
  return *ordinal;
}

Result<std::int64_t> VersionStorageServiceImpl::calcSemverOrdinalWithFallback(const zv::Context& ctx,
                                                                              const MetadataPackage& package,
                                                                              const std::string& name) {
  semver::Version v;
  if (auto read = semver::ParseTolerant(name)) {
    v = std::move(*read);
  } else {
    logger_->Debugfc(ctx, "Failed to convert %v to semver %v", name, read.error());
    v = semver::ParseNonSemverToSemver(name);
    logger_->Debugfc(ctx, "Assuming version '%v' is '%v'", name, v.String());
  }
  if (v.Major >= model::semver::kMajorLimit || v.Minor >= model::semver::kMinorPatchLimit || v.Patch >= model::semver::kMinorPatchLimit) {
    logger_->Debugfc(ctx, "major/minor/patch in %v is over the limit, treating as 0.0.0-alpha", name);
    v = semver::Version{};
    v.Pre.push_back(semver::PRVersion{"alpha", 0, false});
  }
  const std::int64_t base = static_cast<std::int64_t>(v.Major) * kMajorFactor +
                            static_cast<std::int64_t>(v.Minor) * kMinorFactor +
                            static_cast<std::int64_t>(v.Patch) * kPatchFactor;
  if (v.Pre.empty() && v.Build.empty()) return base + kReleaseSlot;
  auto ordinal = calcOrdinalForSemverWithPreOrBuild(ctx, package, base, name, v);
  if (!ordinal) return Fail(ordinal.error());
  return *ordinal;
}

Result<std::int64_t> VersionStorageServiceImpl::calcOrdinalForSemverWithPreOrBuild(const zv::Context& ctx,
                                                                                   const MetadataPackage& package,
                                                                                   std::int64_t base,
                                                                                   const std::string& name,
                                                                                   const semver::Version& version) {
  // Two writers placing versions in one bucket must not read the same
  // window: the package row lock makes the second wait for the first's end.
  if (auto st = d_.packages->LockById(ctx, package.Id); !st) {
    return Fail(Errorf("failed to calculate ordinal for pkg (%v) of version: (%v): %w", package.Pkgid, name,
                       st.error()));
  }
  VersionQuery query;
  VersionQueryPart part;
  part["$and"][VersionComponent::kVersion] = {
      {"package_id", Operand(package.Id)},
      {"ordinal", Operand::MapOf({{"$gte", Operand(base)}, {"$lt", Operand(base + kWindow)}})},
  };
  query.Query = std::move(part);
  auto rows = findMetadataVersionByQuery(ctx, query);
  if (!rows) {
    return Fail(Errorf("failed to calculate ordinal for pkg (%v) of version: (%v): %w", package.Pkgid, name,
                       rows.error()));
  }
  if (rows->empty()) return base;
  return calcOrdinalAux(base, *rows, version);
}

Status VersionStorageServiceImpl::ForwardOrdinalAfter(const zv::Context& ctx, std::int64_t package_id,
                                                      std::int64_t ordinal) {
  if (FloorMod(ordinal, kPatchFactor) == kReleaseSlot) return Ok();
  if (auto st = d_.packages->LockById(ctx, package_id); !st) return st;
  if (FloorMod(ordinal, kSlot) != 0) {
    return d_.versions->ForwardOrdinalAfter(ctx, package_id, ordinal, BucketEnd(ordinal, kSlot, kSlot), 1);
  }
  return d_.versions->ForwardOrdinalAfter(ctx, package_id, ordinal, BucketEnd(ordinal, kPatchFactor, kReleaseSlot),
                                          kSlot);
}

}  // namespace internal

std::int64_t calcOrdinalAux(std::int64_t base, const std::vector<model::records::MetadataVersion>& rows,
                            const semver::Version& version) {
  std::int64_t c = base + kSlot;
  for (const auto& row : rows) {
    auto read = semver::ParseTolerant(row.Name);
    semver::Version other = read ? std::move(*read) : semver::ParseNonSemverToSemver(row.Name);
    if (semver::Compare(other, version) < 0) {
      if (row.Ordinal >= c) c = row.Ordinal + kSlot;
    } else if (row.Ordinal < c) {
      c = row.Ordinal;
    }
  }
  return c == kSlot ? base : c;
}

std::shared_ptr<VersionStorageService> NewVersionStorageService(const common::AppContainer& container,
                                                                VersionStorageDeps deps) {
  return std::make_shared<internal::VersionStorageServiceImpl>(container, std::move(deps));
}

}  // namespace zv::metadata::db::storage::versions
