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

// Every failure of one ParseScope call, in the order met; attached to the
// error it returns.
struct ScopeErrors : ErrorDetail {
  std::vector<Error> errors;
};

// Parses a scope claim. Returns what was found together with an error when
// any part was malformed: every malformed part is reported (their texts
// joined with "; ", each also in ScopeErrors), and parsing goes on after
// each. Failures: "invalid permission groups: '%s'" for a list that mixes
// "*" with names, and "missing closing \" in: '%s'" for an unclosed quote.
std::pair<Scope, std::optional<Error>> ParseScope(std::string_view scope);

}  // namespace zv::accessclient::parsing
