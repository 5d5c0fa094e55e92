// The scope claim ("scp") of access tokens: blank-separated words such as
// "applied-permissions/user", "applied-permissions/admin" and
// "applied-permissions/groups:" followed by a comma-separated list of group
// names (quoted when the names hold blanks).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace zv::accessclient::parsing {

struct Scope {
  std::vector<std::string> Groups{};  // in the order found
  bool User = false;
  bool Admin = false;
};

// Parses a scope claim. Returns what was found together with an error when
// an entry is malformed. Parsing stops at the first malformed entry (also
// one after "applied-permissions/user" or "applied-permissions/admin"): the
// scope then holds only what came before it, plus the names of a malformed
// list itself. Failures: "invalid permission groups: '%s'" for a list that
// mixes "*" with names, and "missing closing \" in: '%s'" for an unclosed
// quote.
std::pair<Scope, std::optional<Error>> ParseScope(std::string_view scope);

}  // namespace zv::accessclient::parsing
