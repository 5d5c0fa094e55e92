// The six caller values that the token middleware puts on an accepted
// request, under these names both in the request's value map and in its
// context. The permission filter, the request log and the handlers read
// them; nothing else looks at the token.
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

// The user name; empty for a service.
inline const zv::ContextKey<std::string> kOriginUserKey{"origin_user"};
// The caller's service id; empty for a user.
inline const zv::ContextKey<std::optional<util::serviceid::ServiceId>> kServiceIdKey{"service_id"};
inline const zv::ContextKey<std::vector<std::string>> kUserGroupsKey{"user_groups"};
inline const zv::ContextKey<bool> kUserPermissionsApplyKey{"user_permissions_apply"};
inline const zv::ContextKey<bool> kIsServiceAdminKey{"is_service_admin"};
inline const zv::ContextKey<bool> kIsAdminKey{"is_admin"};

struct CallerValues {
  std::string origin_user;
  std::optional<util::serviceid::ServiceId> service_id;
  std::vector<std::string> user_groups;
  bool user_permissions_apply = false;
  bool is_service_admin = false;
  bool is_admin = false;
};

// Writes all six values, in this order, to the request's value map and to
// its context.
void PutCallerValues(platform::http::Request& r, const CallerValues& v);

}  // namespace zv::metadata::services::auth
