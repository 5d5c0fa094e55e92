#include "metadata/services/auth/request_values.h"

namespace zv::metadata::services::auth {

void PutCallerValues(platform::http::Request& r, const CallerValues& v) {
  auto& m = r.Values();
  m.Set(std::string(kOriginUser), v.origin_user);
  m.Set(std::string(kServiceIdValue), v.service_id);
  m.Set(std::string(kUserGroups), v.user_groups);
  m.Set(std::string(kUserPermissionsApply), v.user_permissions_apply);
  m.Set(std::string(kIsServiceAdmin), v.is_service_admin);
  m.Set(std::string(kIsAdmin), v.is_admin);
  r.SetContext(r.Context().WithValue(kCallerKey, v));
}

}  // namespace zv::metadata::services::auth
