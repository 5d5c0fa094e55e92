// Small helpers the drivers share for reading data source texts. Private to
// the sql library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace zv::platform::sql::internal {

// "a=1&b=x%20y" as ordered (name, decoded value) pairs; fails on a malformed
// percent escape or an empty name.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

// Percent-encodes every byte outside the unreserved set.
std::string PercentEncode(std::string_view s);

// Decodes %XX escapes (and nothing else); nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s);

// "yes"/"true"/"on"/"1" and "no"/"false"/"off"/"0", any case; nullopt otherwise.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace zv::platform::sql::internal
