// Package-level decisions on semantic versioning: whether a package's
// versions all read as semantic versions within the ordinal limits, and
// which version fills the unchanged main fields of a package being written.
//
// Stateless functions over models the caller owns; safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "metadata/model/package/package.h"
#include "metadata/model/version/version.h"
#include "platform/core/result.h"

namespace zv::metadata::model::semver {

namespace svcmodels = model;

// Majors from this one on do not fit an ordinal: (2^63 - 1) / 10^14.
inline constexpr std::uint64_t kMajorLimit = 92233;
// Minors and patches from this one on do not fit an ordinal.
inline constexpr std::uint64_t kMinorPatchLimit = 10000;

// Sets the target's RespectsSemver (its own flag, versions and latest name,
// and the source's versions must all respect it) and fills the target's
// unchanged main fields from its latest complete version: by precedence when
// it respects semantic versioning, else the one modified last after the
// package. Fails only when a version name cannot be read.
Status PopulateUnchangedFieldsFromLatestVersionIfNeeded(svcmodels::package::Model& target,
                                                        const svcmodels::package::Model& source);

// The flag is set, every version respects semantic versioning, and the
// latest version name is empty or reads.
bool packageRespectsSemver(const svcmodels::package::Model& package);
// Every name reads tolerantly within the ordinal limits; true when absent
// or empty.
bool versionsRespectSemver(const svcmodels::common::List<svcmodels::version::Model>& versions);
// The last complete version ranking at or above the latest name (or
// 0.0.0) and every earlier candidate; none when there is none.
Result<std::shared_ptr<svcmodels::version::Model>> getLatestCompleteSemverVersion(
    const svcmodels::common::List<svcmodels::version::Model>& versions, const std::string& latest_name);
// The complete version modified last and strictly after `after`; the
// earlier one on a tie; none when there is none.
std::shared_ptr<svcmodels::version::Model> getLastCompleteModifiedVersion(
    const svcmodels::common::List<svcmodels::version::Model>& versions, const svcmodels::common::DateTime& after);

}  // namespace zv::metadata::model::semver
