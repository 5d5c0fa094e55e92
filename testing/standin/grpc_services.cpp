// The gRPC side: the access services and the router registry.
#include <grpcpp/server_context.h>

#include "accessclient/models/access_token.h"
#include "accessclient/utils/ulidutils/ulid.h"
#include "testing/standin/api_names.h"
#include "testing/standin/internal.h"

namespace zv::testing::standin {
namespace {

using State = Standin::State;

constexpr std::chrono::milliseconds kStreamPoll{100};

grpc::Status Unauthenticated() { return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid admin token"); }

// Checks the bearer admin token of a call to an access service.
bool Authorized(const State& s, const grpc::ServerContext* ctx) {
  auto it = ctx->client_metadata().find("authorization");
  if (it == ctx->client_metadata().end()) return false;
  std::string_view value(it->second.data(), it->second.size());
  if (!value.starts_with("Bearer ")) return false;
  return s.AdminTokenValid(value.substr(7));
}

class AuthenticationService final : public auth::AuthenticationResource::Service {
 public:
  explicit AuthenticationService(State* s) : s_(s) {}

  grpc::Status VerifyToken(grpc::ServerContext* ctx, const auth::TokenVerifyRequest* req,
                           auth::TokenVerifyResponse* resp) override {
    if (auto st = s_->Scripted(ctx, "/com.zorvik.access.v1.authentication.AuthenticationResource/VerifyToken")) {
      return *st;
    }
    if (!Authorized(*s_, ctx)) return Unauthenticated();
    std::string reason = Check(req->token(), req->verify_audience());
    resp->set_successful(reason.empty());
    resp->set_reason(reason);
    if (reason.empty()) resp->mutable_access_token()->set_value(req->token());
    return grpc::Status::OK;
  }

 private:
  // Empty when the token holds for `audience`, else why not.
  std::string Check(const std::string& text, const std::string& audience) const {
    auto t = jws::ParseAndVerify(text, s_->Ca()->Key(), {jws::Algorithm::kRS256});
    if (!t) return "invalid token: " + t.error().Text();
    const auto& c = t->claims;
    if (auto exp = c.find("exp"); exp != c.end()) {
      const std::int64_t at = accessclient::models::IntegerPart(*exp).value_or(0);
      if (at >= 1 && NowSeconds() >= at) return "token expired";
    }
    if (auto jti = c.find("jti"); jti != c.end() && jti->is_string()) {
      std::lock_guard lock(s_->mu);
      if (s_->revoked.contains(jti->get<std::string>())) return "token revoked";
    }
    // A verification always names its audience: an empty one would make
    // every token good for anybody.
    if (audience.empty()) return "no verify_audience given";
    const auto at = audience.find('@');
    if (at == std::string::npos) return "token audience does not match " + audience;
    if (accessclient::models::AudienceMatches(c, audience.substr(0, at), audience.substr(at + 1))) return "";
    return "token audience does not match " + audience;
  }

  State* s_;
};

class TokenService final : public token::TokenResource::Service {
 private:
  // The blank-separated audiences of a request as the "aud" claim: one
  // text, or an array of several.
  static nlohmann::ordered_json Audience(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      auto end = text.find(' ', pos);
      if (end == std::string::npos) end = text.size();
      if (end > pos) parts.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    if (parts.size() == 1) return parts.front();
    return parts;
  }

 public:
  explicit TokenService(State* s) : s_(s) {}

  grpc::Status CreateOrRefreshToken(grpc::ServerContext* ctx, const token::TokenCreateRefreshRequest* req,
                                    token::CreatedTokenResponse* resp) override {
    if (auto st = s_->Scripted(ctx, "/com.zorvik.access.v1.token.TokenResource/CreateOrRefreshToken")) return *st;
    if (!Authorized(*s_, ctx)) return Unauthenticated();
    if (req->grant_type() == "refresh_token") {
      std::lock_guard lock(s_->mu);
      if (!req->has_refresh_token() || s_->refresh_tokens.erase(req->refresh_token().value()) == 0) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid refresh token");
      }
    }
    const std::int64_t now = NowSeconds();
    const std::int64_t expires_in = req->has_expires_in() ? req->expires_in().value() : 3600;
    nlohmann::ordered_json claims;
    claims["sub"] = req->has_username() ? s_->access_id + "/users/" + req->username().value() : s_->access_id;
    claims["scp"] = req->scope();
    claims["aud"] = Audience(req->has_audience() ? req->audience().value() : "*@*");
    claims["iss"] = req->has_issuer() ? req->issuer().value() : s_->access_id;
    if (expires_in > 0) claims["exp"] = now + expires_in;
    claims["iat"] = now;
    claims["jti"] = accessclient::utils::ulidutils::New().String();
    if (req->has_token_extension()) claims["ext"] = req->token_extension().value();
    auto minted = s_->Mint(claims);
    if (!minted) return grpc::Status(grpc::StatusCode::INTERNAL, minted.error().Text());
    resp->set_access_token(*minted);
    resp->set_expires_in(expires_in > 0 ? expires_in : 0);
    resp->set_scope(req->scope());
    resp->set_token_type("Bearer");
    if (req->refreshable()) {
      std::string refresh = accessclient::utils::ulidutils::New().String();
      std::lock_guard lock(s_->mu);
      s_->refresh_tokens.insert(refresh);
      resp->mutable_refresh_token()->set_value(refresh);
    }
    return grpc::Status::OK;
  }

  grpc::Status RevokeToken(grpc::ServerContext* ctx, const token::RevokeTokenRequest* req,
                           token::RevokeTokenResponse*) override {
    if (auto st = s_->Scripted(ctx, "/com.zorvik.access.v1.token.TokenResource/RevokeToken")) return *st;
    if (!Authorized(*s_, ctx)) return Unauthenticated();
    auto t = jws::ParseAndVerify(req->token(), s_->Ca()->Key(), {jws::Algorithm::kRS256});
    if (!t) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid token");
    auto jti = t->claims.find("jti");
    if (jti == t->claims.end() || !jti->is_string()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "token is not revocable");
    }
    std::lock_guard lock(s_->mu);
    s_->revoked.insert(jti->get<std::string>());
    return grpc::Status::OK;
  }

  grpc::Status Exists(grpc::ServerContext* ctx, const token::TokenExistsRequest* req,
                      token::TokenExistsResponse* resp) override {
    if (auto st = s_->Scripted(ctx, "/com.zorvik.access.v1.token.TokenResource/Exists")) return *st;
    if (!Authorized(*s_, ctx)) return Unauthenticated();
    std::lock_guard lock(s_->mu);
    resp->set_exists(s_->known_ids.contains(req->token_id()) && !s_->revoked.contains(req->token_id()));
    return grpc::Status::OK;
  }

 private:
  State* s_;
};

class ConfigService final : public config::PlatformConfigResource::Service {
 public:
  explicit ConfigService(State* s) : s_(s) {}

  grpc::Status SetConfig(grpc::ServerContext* ctx, const config::ConfigModel* req,
                         config::SetConfigResponse*) override {
    if (auto st = s_->Scripted(ctx, "/com.zorvik.access.v1.config.PlatformConfigResource/SetConfig")) return *st;
    if (!Authorized(*s_, ctx)) return Unauthenticated();
    if (req->configkey().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "config key is empty");
    config::AffectedConfigsResponse notice;
    {
      // The check and the write happen under one lock, so of two writers
      // based on the same revision exactly one wins.
      std::lock_guard lock(s_->mu);
      auto& entry = s_->configs[req->configkey()];
      if (req->revision() != entry.revision() + 1) {
        if (entry.configkey().empty()) s_->configs.erase(req->configkey());
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            "revision conflict: expected " + std::to_string(entry.revision() + 1));
      }
      entry = *req;
      *notice.mutable_configuration() = entry;
      notice.set_type(config::UPDATE);
    }
    s_->config_hub.Push(notice);
    return grpc::Status::OK;
  }

  grpc::Status GetConfig(grpc::ServerContext* ctx, const config::GetConfigRequest* req,
                         config::ConfigModel* resp) override {
    if (auto st = s_->Scripted(ctx, "/com.zorvik.access.v1.config.PlatformConfigResource/GetConfig")) return *st;
    if (!Authorized(*s_, ctx)) return Unauthenticated();
    std::lock_guard lock(s_->mu);
    // A key without value is answered empty at revision 0: writers base
    // their first write on it.
    if (auto it = s_->configs.find(req->configkey()); it != s_->configs.end()) *resp = it->second;
    resp->set_configkey(req->configkey());
    return grpc::Status::OK;
  }

  grpc::Status OnConfigAffected(grpc::ServerContext* ctx, const config::OnConfigAffectedRequest*,
                                grpc::ServerWriter<config::AffectedConfigsResponse>* writer) override {
    if (auto st = s_->Scripted(ctx, "/com.zorvik.access.v1.config.PlatformConfigResource/OnConfigAffected")) {
      return *st;
    }
    if (!Authorized(*s_, ctx)) return Unauthenticated();
    config::AffectedConfigsResponse keep_alive;
    keep_alive.set_type(config::KEEP_ALIVE);
    return Serve(s_->config_hub, ctx, writer, keep_alive);
  }

  // Serves one change stream: a keep-alive first, as the access service
  // greets a subscriber, then the notices pushed to the hub, until the
  // client goes, the stand-in stops or a test ends the stream.
  template <class T>
  static grpc::Status Serve(Hub<T>& hub, grpc::ServerContext* ctx, grpc::ServerWriter<T>* writer,
                            const T& keep_alive) {
    auto sub = hub.Open();
    grpc::Status end = grpc::Status::OK;
    bool open = writer->Write(keep_alive);
    while (open && !ctx->IsCancelled() && !hub.Down()) {
      auto msg = hub.Next(sub, kStreamPoll);
      if (auto ended = hub.Ended(sub)) {
        end = *ended;
        break;
      }
      if (msg && !writer->Write(*msg)) break;
    }
    hub.Close(sub);
    return end;
  }

 private:
  State* s_;
};

class PermissionService final : public permission::PermissionResource::Service {
 public:
  explicit PermissionService(State* s) : s_(s) {}

  grpc::Status OnPermissionsAffected(grpc::ServerContext* ctx, const permission::OnPermissionsAffectedRequest*,
                                     grpc::ServerWriter<permission::AffectedEntitiesResponse>* writer) override {
    if (auto st =
            s_->Scripted(ctx, "/com.zorvik.access.v1.permission.PermissionResource/OnPermissionsAffected")) {
      return *st;
    }
    if (!Authorized(*s_, ctx)) return Unauthenticated();
    permission::AffectedEntitiesResponse keep_alive;
    keep_alive.set_type(permission::KEEP_ALIVE);
    return ConfigService::Serve(s_->permission_hub, ctx, writer, keep_alive);
  }

 private:
  State* s_;
};

class HeartbeatService final : public sr::ServiceRegistryResource::Service {
 public:
  explicit HeartbeatService(State* s) : s_(s) {}

  grpc::Status SendHeartbeat(grpc::ServerContext* ctx, grpc::ServerReader<sr::HeartbeatInfo>* reader,
                             sr::SendHeartbeatResponse* resp) override {
    if (auto st =
            s_->Scripted(ctx, "/com.zorvik.access.v1.serviceregistry.ServiceRegistryResource/SendHeartbeat")) {
      return *st;
    }
    if (!Authorized(*s_, ctx)) return Unauthenticated();
    sr::HeartbeatInfo info;
    int count = 0;
    while (reader->Read(&info)) {
      ++count;
      s_->RecordHeartbeat(info);
    }
    s_->Log("heartbeat stream ended after " + std::to_string(count) + " messages");
    resp->set_message("OK");
    return grpc::Status::OK;
  }

 private:
  State* s_;
};

// The router's registry, as a local router's entry point passes it on.
class RegistryService final : public registry::ServiceResource::Service {
 public:
  explicit RegistryService(State* s) : s_(s) {}

  grpc::Status RegisterService(grpc::ServerContext* ctx, const registry::RegisterServiceRequest* req,
                               registry::RegisterServiceResponse*) override {
    if (auto st = s_->Scripted(ctx, "/com.zorvik.router.v1.registry.ServiceResource/RegisterService")) return *st;
    std::lock_guard lock(s_->mu);
    s_->registrations.push_back(*req);
    return grpc::Status::OK;
  }

  grpc::Status UnregisterService(grpc::ServerContext* ctx, const registry::UnregisterServiceRequest* req,
                                 registry::UnregisterServiceResponse*) override {
    if (auto st = s_->Scripted(ctx, "/com.zorvik.router.v1.registry.ServiceResource/UnregisterService")) {
      return *st;
    }
    std::lock_guard lock(s_->mu);
    s_->unregistrations.push_back(*req);
    return grpc::Status::OK;
  }

 private:
  State* s_;
};

}  // namespace

void AddGrpcServices(const std::shared_ptr<Standin::State>& state) {
  State* s = state.get();
  state->services.push_back(std::make_unique<AuthenticationService>(s));
  state->services.push_back(std::make_unique<TokenService>(s));
  state->services.push_back(std::make_unique<ConfigService>(s));
  state->services.push_back(std::make_unique<PermissionService>(s));
  state->services.push_back(std::make_unique<HeartbeatService>(s));
  state->services.push_back(std::make_unique<RegistryService>(s));
}

}  // namespace zv::testing::standin
