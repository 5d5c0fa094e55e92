// An access facade for tests of guarded routes: the token "admin" is an
// administrator's, "user" a user's; any other token is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "event/auth/auth.h"

namespace zv::event::auth::testing {

class FakeFacade final : public AccessAuthFacade {
 public:
  Result<bool> IsAdmin(const zv::Context&, const std::string&, bool, const std::vector<std::string>&) override {
    return false;
  }
  Result<accessclient::models::VerifyResult> VerifyToken(const zv::Context&, std::string_view token) override {
    accessclient::models::VerifyResult r;
    if (token != "admin" && token != "user") {
      r.VerificationError = Error("invalid token");
      return r;
    }
    accessclient::models::JwtAccessToken t;
    t.ClaimsSet = {{"sub", "x/users/" + std::string(token)}, {"scp", "applied-permissions/" + std::string(token)}};
    r.Token = t;
    return r;
  }
};

}  // namespace zv::event::auth::testing
