#pragma once

// The elements of a field value that is a comma-separated list (RFC 9110
// 5.6.1): Connection, Transfer-Encoding and their kind.

#include <string>
#include <string_view>
#include <type_traits>

#include "platform/strings/strings.h"

namespace zv::platform::gantry {

// `s` without the optional white space (spaces and tabs) around it.
inline std::string_view TrimOws(std::string_view s) { return strings::Trim(s, " \t"); }

// Calls `take(element)` for each element of `list` in order, with its
// optional white space trimmed; empty elements are skipped. `take` may
// return false to stop (the result is then false), or return nothing.
template <class Take>
bool ForEachListElement(std::string_view list, Take&& take) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view element = TrimOws(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (element.empty()) continue;
    if constexpr (std::is_same_v<decltype(take(element)), bool>) {
      if (!take(element)) return false;
    } else {
      take(element);
    }
  }
  return true;
}

// Adds the elements of `more` to the list `list`, as a second field line of
// the same name does (RFC 9110 5.3): `list` stays a view of the first line
// alone, or becomes one of `joined`, which then holds them all. Empty lines
// add nothing.
inline void JoinListLine(std::string_view& list, std::string_view more, std::string& joined) {
  if (more.empty()) return;
  if (list.empty()) {
    list = more;
    return;
  }
  if (joined.empty()) joined.assign(list);
  joined.append(", ").append(more);
  list = joined;
}

}  // namespace zv::platform::gantry
