// Lexical handling of slash-separated paths; the file system is never
// consulted. Pure functions, safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zv::path {

// The shortest equivalent path: no duplicate or trailing separators, "."
// dropped, ".." resolved against the preceding name (and dropped at the
// root). An empty path cleans to ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);

// The last element, trailing separators ignored: "b" for "/a/b/", "/" for a
// path of separators only, "" for an empty path. A view into `path`.
std::string_view Base(std::string_view path);

// All but the last element, cleaned: "/a" for "/a/b", "/" for "/a", "." for
// a path without a separator.
std::string Dir(std::string_view path);

}  // namespace zv::path
