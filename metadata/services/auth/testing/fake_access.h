// A metadata access client whose token sub-client answers from a table of
// tokens, for the tests of the token middleware and of what runs behind it.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "metadata/services/accessclient/client.h"

namespace zv::metadata::services::auth::testing {

namespace models = ::zv::accessclient::models;

class FakeTokens final : public accessclient::TokenClient {
 public:
  std::pair<std::optional<models::JwtAccessToken>, std::optional<Error>> ParseToken(const zv::Context&,
                                                                                    std::string_view) override {
    std::lock_guard<std::mutex> g(mu);
    ++parse_calls;
    return {std::nullopt, Error("parse should not be needed")};
  }
  Result<models::VerifyResult> VerifyToken(const zv::Context&, std::string_view token,
                                           const models::ServiceId& audience) override {
    std::lock_guard<std::mutex> g(mu);
    ++verify_calls;
    last_audience = audience.ServiceType + "@" + audience.InstanceId;
    if (down) return Fail(Error("failed verifying token, could not fetch shared config from access"));
    models::VerifyResult r;
    auto it = claims.find(std::string(token));
    if (it == claims.end()) {
      r.VerificationError = Error("verification error - type [invalid token] message [unknown]");
      return r;
    }
    models::JwtAccessToken t;
    t.ClaimsSet = it->second;
    r.Token = t;
    return r;
  }

  std::mutex mu;
  std::map<std::string, models::AccessClaims> claims;
  bool down = false;
  int verify_calls = 0;
  int parse_calls = 0;
  std::string last_audience;
};

class FakeClient final : public accessclient::Client {
 public:
  std::string AdminToken() const override { return "admin"; }
  Status Close() override { return Ok(); }
  std::shared_ptr<accessclient::PermissionsClient> Permissions() const override { return permissions; }
  std::shared_ptr<accessclient::RouterClient> Router() const override { return nullptr; }
  std::shared_ptr<accessclient::TokenClient> Token() const override { return tokens; }

  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  // None unless a test sets it.
  std::shared_ptr<accessclient::PermissionsClient> permissions;
};

}  // namespace zv::metadata::services::auth::testing
