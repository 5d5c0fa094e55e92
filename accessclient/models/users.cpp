#include "accessclient/models/users.h"

namespace zv::accessclient::models {

Status UserAuth::Decode(std::string_view body) {
  auto j = json_internal::ParseText(body);
  Status as_error = j ? FromJson(*j, Err) : Status(Fail(j.error()));
  if (!Err.ErrMsg.empty()) return Fail(zv::Error(Err.ErrMsg));
  if (!as_error) return as_error;
  Status as_user = FromJson(*j, User);
  if (!User.UserName.empty()) return as_user;
  return Fail(zv::Error("Unexpected model"));
}

}  // namespace zv::accessclient::models
