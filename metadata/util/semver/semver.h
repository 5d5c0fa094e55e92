// Version names as semantic versions: the strict reading and precedence of
// Semantic Versioning 2.0.0 (build identifiers ignored), the tolerant reading
// that version names get ("v1.2" is 1.2.0), and the reading of names that are
// no semantic version at all, from their digit runs.
//
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace zv::metadata::util::semver {

// One pre-release identifier: numeric or alphanumeric.
struct PRVersion {
  std::string VersionStr;  // alphanumeric identifiers only
  std::uint64_t VersionNum = 0;
  bool IsNum = false;

  std::string String() const;
};

struct Version {
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  std::vector<PRVersion> Pre;
  std::vector<std::string> Build;

  // "1.2.3", then "-" and the pre-release identifiers, then "+" and the
  // build identifiers, each list joined by ".".
  std::string String() const;
};

// The strict reading of Semantic Versioning 2.0.0; anything else is refused.
Result<Version> Parse(std::string_view text);

// The reading of version names: white space trimmed, one leading lower-case
// "v" dropped, a name of one or two parts padded with ".0" (refused when its
// last part carries "-" or "+"), then read strictly.
Result<Version> ParseTolerant(std::string_view text);

// Precedence: -1, 0 or 1 as `a` ranks below, equal to or above `b`. Build
// identifiers do not count.
int Compare(const Version& a, const Version& b);

// A name that is no semantic version read from its first three runs of
// digits as major.minor.patch-alpha (missing runs count 0; a run past the
// signed 64-bit range counts 9223372036854775807). Never fails.
Version ParseNonSemverToSemver(std::string_view name);

}  // namespace zv::metadata::util::semver
