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

}  // namespace zv::path
