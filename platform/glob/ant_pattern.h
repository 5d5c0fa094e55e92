// Glob patterns over repository paths, with "/" as the only separator and
// the whole text to be matched: "*" any run without "/", "**" any run, "?"
// one character other than "/", "[a-z]" and "[!a-z]" classes, "{a,b}"
// alternatives (each itself a pattern) and "\x" for x itself.
//
// Compiled patterns are kept in a process-wide cache keyed by the pattern's
// text, so a pattern is compiled once however many checks use it. Matching
// takes time linear in the text for each alternative. Thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/result.h"

namespace zv::platform::glob {

class CompiledPattern;

// The compiled form of `pattern` (from the cache, or compiled and cached);
// fails with "glob pattern matcher failed to compile '<pattern>'" for an
// unclosed "[" or "{", an empty class, or a trailing "\".
Result<std::shared_ptr<const CompiledPattern>> CompileAntPattern(std::string_view pattern);

// Whether the whole of `text` matches the compiled pattern.
bool Matches(const CompiledPattern& pattern, std::string_view text);

// CompileAntPattern, then Matches.
Result<bool> MatchAntPattern(std::string_view pattern, std::string_view text);

}  // namespace zv::platform::glob
