// Compiling RE2 patterns from outside input: a pattern that does not compile
// is an error carrying RE2's own reason, never a logged warning and a
// matcher that matches nothing. Safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "platform/core/result.h"

namespace zv::platform::re {

// How the pattern and the texts it is matched against are read.
enum class Encoding { kUtf8, kLatin1 /* byte for byte */ };

// The compiled pattern, or an invalid-argument error: "invalid pattern
// \"<pattern>\": <RE2's reason>", wrapping RE2's reason alone (its Root())
// for callers whose own message places it.
zv::Result<std::unique_ptr<const RE2>> Compile(std::string_view pattern, Encoding encoding = Encoding::kUtf8);

// For the program's own fixed patterns, which always compile: one that does
// not is a programming error, and the process aborts with Compile's text
// rather than go on with a check that can never match.
std::unique_ptr<const RE2> MustCompile(std::string_view pattern, Encoding encoding = Encoding::kUtf8);

}  // namespace zv::platform::re
