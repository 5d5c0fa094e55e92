// Parsing, validation and generation of service ids ("zvmt@01h..."): both
// parts are one or more ASCII letters, digits, "_" or "-".
//
// Pure functions, safe to call from any thread.
#pragma once

#include <string_view>

#include "accessclient/models/service_id.h"
#include "platform/core/result.h"

namespace zv::accessclient::utils::serviceid {

// The id of `text`: exactly one "@" between a valid type and a valid
// instance id. Errors: "invalid service id format: '%s'" (the whole text),
// "invalid service type: '%s'", "invalid service instance id: '%s'".
Result<models::ServiceId> Parse(std::string_view text);

// A new id of `service_type` whose instance id is a fresh ULID in lower
// case; fails only when the type is invalid.
Result<models::ServiceId> Generate(std::string_view service_type);

namespace internal {

// Checks both parts, the type first.
Status validate(std::string_view service_type, std::string_view instance_id);

}  // namespace internal

}  // namespace zv::accessclient::utils::serviceid
