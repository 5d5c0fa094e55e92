#include "metadata/model/semver/packages.h"

#include <tuple>

#include "metadata/util/semver/semver.h"

namespace zv::metadata::model::semver {
namespace {

using util::semver::Compare;
using util::semver::ParseTolerant;
using util::semver::Version;

bool WithinLimits(const Version& v) {
  return v.Major < kMajorLimit && v.Minor < kMinorPatchLimit && v.Patch < kMinorPatchLimit;
}

bool After(const svcmodels::common::DateTime& a, const svcmodels::common::DateTime& b) {
  return std::tie(a.unix_seconds, a.nanos) > std::tie(b.unix_seconds, b.nanos);
}

}  // namespace

bool versionsRespectSemver(const svcmodels::common::List<svcmodels::version::Model>& versions) {
  if (!versions) return true;
  for (const auto& v : *versions) {
    if (v == nullptr) return false;
    auto read = ParseTolerant(v->Name);
    if (!read || !WithinLimits(*read)) return false;
  }
  return true;
}

bool packageRespectsSemver(const svcmodels::package::Model& package) {
  return package.RespectsSemver && versionsRespectSemver(package.Versions) &&
         (package.LatestVersionName.empty() || ParseTolerant(package.LatestVersionName).has_value());
}

Result<std::shared_ptr<svcmodels::version::Model>> getLatestCompleteSemverVersion(
    const svcmodels::common::List<svcmodels::version::Model>& versions, const std::string& latest_name) {
  std::shared_ptr<svcmodels::version::Model> found;
  if (!versions || versions->empty()) return found;
  auto reference = ParseTolerant(latest_name.empty() ? "0.0.0" : latest_name);
  if (!reference) return Fail(reference.error());
  for (const auto& v : *versions) {
    if (v == nullptr) continue;
    auto read = ParseTolerant(v->Name);
    if (!read) return Fail(read.error());
    if (Compare(*reference, *read) <= 0 && v->BaseModelComplete) {
      found = v;
      reference = std::move(read);
    }
  }
  return found;
}

std::shared_ptr<svcmodels::version::Model> getLastCompleteModifiedVersion(
    const svcmodels::common::List<svcmodels::version::Model>& versions, const svcmodels::common::DateTime& after) {
  std::shared_ptr<svcmodels::version::Model> found;
  if (!versions) return found;
  auto reference = after;
  for (const auto& v : *versions) {
    if (v == nullptr) continue;
    if (After(v->Modified, reference) && v->BaseModelComplete) {
      found = v;
      reference = v->Modified;
    }
  }
  return found;
}

Status PopulateUnchangedFieldsFromLatestVersionIfNeeded(svcmodels::package::Model& target,
                                                        const svcmodels::package::Model& source) {
  target.RespectsSemver = packageRespectsSemver(target) && versionsRespectSemver(source.Versions);
  std::shared_ptr<svcmodels::version::Model> latest;
  if (target.RespectsSemver) {
    auto found = getLatestCompleteSemverVersion(target.Versions, target.LatestVersionName);
    if (!found) return Fail(found.error());
    latest = std::move(*found);
  } else {
    latest = getLastCompleteModifiedVersion(target.Versions, target.Modified);
  }
  if (latest != nullptr) target.PopulateUnchangedFieldsFromLatestVersion(source, *latest);
  return Ok();
}

}  // namespace zv::metadata::model::semver
