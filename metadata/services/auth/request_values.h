// The six caller values that the token middleware puts on an accepted
// request: under these names in the request's value map, and as one record
// in its context. The permission filter, the request log and the handlers
// read them; nothing else looks at the token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/util/serviceid/serviceid.h"
#include "platform/context/context.h"
#include "platform/http/server/request.h"

namespace zv::metadata::services::auth {

inline constexpr std::string_view kOriginUser = "origin_user";
inline constexpr std::string_view kServiceIdValue = "service_id";
inline constexpr std::string_view kUserGroups = "user_groups";
inline constexpr std::string_view kUserPermissionsApply = "user_permissions_apply";
inline constexpr std::string_view kIsServiceAdmin = "is_service_admin";
inline constexpr std::string_view kIsAdmin = "is_admin";

struct CallerValues {
  std::string origin_user;  // empty for a service
  std::optional<util::serviceid::ServiceId> service_id;  // empty for a user
  std::vector<std::string> user_groups;
  bool user_permissions_apply = false;
  bool is_service_admin = false;
  bool is_admin = false;
};

// The caller values in a context: one record, so that a request carries
// them for one allocation.
inline const zv::ContextKey<CallerValues> kCallerKey{"caller"};

// The caller values on `ctx`; nullptr when none were put.
inline const CallerValues* CallerFrom(const zv::Context& ctx) { return ctx.Value(kCallerKey); }

// Writes all six values, in this order, to the request's value map, and
// the record to its context.
void PutCallerValues(platform::http::Request& r, const CallerValues& v);

}  // namespace zv::metadata::services::auth
