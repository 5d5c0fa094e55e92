// The REST side: the access service, the repository server and the
// control paths.
#include <google/protobuf/util/json_util.h>
#include <openssl/crypto.h>

#include "accessclient/models/models.h"
#include "accessclient/utils/joinkey/joinkey.h"
#include "accessclient/utils/jointoken/jointoken.h"
#include "accessclient/utils/serviceid/serviceid.h"
#include "accessclient/utils/ulidutils/ulid.h"
#include "platform/http/server/router.h"
#include "platform/http/url.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "platform/strings/strings.h"
#include "testing/standin/internal.h"

namespace zv::testing::standin {
namespace {

namespace http = platform::http;
namespace jws = platform::jws;
namespace models = accessclient::models;
using State = Standin::State;
using json = nlohmann::ordered_json;

constexpr std::size_t kMaxBody = 1 << 20;
// Service prefixes, longest first: the path below them is what scripts name.
constexpr std::string_view kPrefixes[] = {"/depotrix/api/access", "/access", "/depotrix"};
// How far a router join token's "iat" may lie from our clock; it has no
// expiry of its own, so this bounds its replay.
constexpr std::int64_t kRouterJoinSkewSeconds = 300;

void Answer(http::ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  if (!content_type.empty()) w.Headers().Set("Content-Type", content_type);
  w.WriteHeader(status);
  (void)w.Write(body);
}

void Json(http::ResponseWriter& w, int status, const std::string& body) {
  Answer(w, status, "application/json", body);
}

void Error(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  Json(w, status, ErrorBody(code, message));
}

std::string_view RelativePath(std::string_view path) {
  for (auto prefix : kPrefixes) {
    if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) {
      return path.substr(prefix.size());
    }
  }
  return path;
}

bool SecretEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> ReadBody(http::Request& r, http::ResponseWriter& w) {
  auto body = r.Body().ReadAll(kMaxBody);
  if (!body) {
    Error(w, 400, "BAD_REQUEST", body.error().Text());
    return std::nullopt;
  }
  return *body;
}

std::string ClaimText(const json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class Rest {
 public:
  explicit Rest(State* s) : s_(s) {}

  http::Handler Build() {
    http::Router router;
    router.Use([this](http::ResponseWriter& w, http::Request& r, const http::Next& next) { Logged(w, r, next); });
    router.Use([this](http::ResponseWriter& w, http::Request& r, const http::Next& next) { Scripted(w, r, next); });
    AddAccess(router.Group("/access"));
    AddAccess(router.Group("/depotrix/api/access"));
    AddRepository(router.Group("/depotrix"));
    if (s_->opts.control_paths) AddControl(router.Group("/_standin"));
    return router.AsHandler();
  }

 private:
  // --- middlewares -------------------------------------------------------

  void Logged(http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    // Recorded on arrival, so that the order of records is the order in
    // which callers sent (a caller may act on the answer before we return).
    const auto index = s_->RecordRequest(r.Method(), r.RawPath(), r.Headers().Get("Authorization"), 0);
    next(w, r);
    s_->SetRequestStatus(index, w.StatusCode());
    s_->Log(r.Method() + " " + Printable(r.RawPath()) + " " + std::to_string(w.StatusCode()));
  }

  void Scripted(http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    auto answer = s_->TakeScript(r.Method(), RelativePath(r.RawPath()));
    if (answer && answer->delay.count() > 0) r.Context().WaitFor(answer->delay);
    if (!answer || answer->status == 0) return next(w, r);
    Answer(w, answer->status, answer->content_type, answer->body);
  }

  http::Handler Admin(http::Handler h) {
    return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      const std::string auth = r.Headers().Get("Authorization");
      if (!auth.starts_with("Bearer ") || !s_->AdminTokenValid(std::string_view(auth).substr(7))) {
        return Error(w, 401, "UNAUTHORIZED", "Bad credentials");
      }
      h(w, r);
    };
  }

  http::Handler Basic(http::Handler h, bool admin_only) {
    return [this, h = std::move(h), admin_only](http::ResponseWriter& w, http::Request& r) {
      if (!BasicValid(r.Headers().Get("Authorization"), admin_only)) {
        w.Headers().Set("WWW-Authenticate", "Basic realm=\"standin\"");
        return Error(w, 401, "UNAUTHORIZED", "Bad credentials");
      }
      h(w, r);
    };
  }

  bool BasicValid(std::string_view header, bool admin_only) const {
    if (!header.starts_with("Basic ")) return false;
    auto decoded = jws::Base64StdDecode(header.substr(6));
    if (!decoded) return false;
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    const std::string_view user = std::string_view(*decoded).substr(0, colon);
    const std::string_view pass = std::string_view(*decoded).substr(colon + 1);
    if (!s_->opts.admin_password.empty() && user == s_->opts.admin_user &&
        SecretEquals(pass, s_->opts.admin_password)) {
      return true;
    }
    if (admin_only) return false;
    std::lock_guard lock(s_->mu);
    auto it = s_->users.find(user);
    return it != s_->users.end() && !it->second.password.empty() && SecretEquals(pass, it->second.password);
  }

  // --- access service ----------------------------------------------------

  void AddAccess(http::RouteGroup g) {
    g.Handle("GET", "/api/v1/system/ping", [](http::ResponseWriter& w, http::Request&) {
      Answer(w, 200, "text/plain", "OK");
    });
    g.Handle("POST", "/api/v1/registry/join", [this](http::ResponseWriter& w, http::Request& r) { Join(w, r); });
    g.Handle("POST", "/api/v1/registry/join/router",
             [this](http::ResponseWriter& w, http::Request& r) { RouterJoin(w, r); });
    g.Handle("GET", "/api/v1/topology", Admin([this](http::ResponseWriter& w, http::Request&) {
               std::string out;
               google::protobuf::util::JsonPrintOptions opts;
               auto topology = Topology();
               (void)google::protobuf::util::MessageToJsonString(topology, &out, opts);
               Json(w, 200, out);
             }));
    g.Handle("GET", "/api/v1/cert/root", [this](http::ResponseWriter& w, http::Request&) {
      Answer(w, 200, "text/plain", jws::Base64StdEncode(s_->Ca()->RootDer()));
    });
    // The root CA as its callers read it: standard Base64 of the DER bytes.
    g.Handle("GET", "/api/v1/cert/ca", [this](http::ResponseWriter& w, http::Request&) {
      Answer(w, 200, "text/plain", jws::Base64StdEncode(s_->Ca()->RootDer()));
    });
    g.Handle("GET", "/api/v1/config/shared", [this](http::ResponseWriter& w, http::Request&) {
      Json(w, 200, models::Marshal(models::SharedConfig{s_->opts.revocable_expiry_threshold}));
    });
    g.Handle("GET", "/api/v1/system/connection_info", [this](http::ResponseWriter& w, http::Request&) {
      Json(w, 200, models::Marshal(models::ConnectionInfo{s_->opts.grpc_info}));
    });
    g.Handle("GET", "/api/v1/system/service", [this](http::ResponseWriter& w, http::Request&) {
      Json(w, 200, json{{"type", "zvau"}, {"id", s_->access_id}}.dump());
    });
    g.Handle("POST", "/api/v1/registry/certificate/sign",
             Admin([this](http::ResponseWriter& w, http::Request& r) { SignCertificate(w, r); }));
    g.Handle("GET", "/api/v1/users", Admin([this](http::ResponseWriter& w, http::Request&) {
               models::AllUserResponse all;
               std::lock_guard lock(s_->mu);
               for (const auto& [name, u] : s_->users) {
                 models::UserInAllUsersResponse out;
                 out.UserName = u.user.UserName;
                 out.Email = u.user.Email;
                 out.Status = u.user.Status;
                 out.Realm = u.user.Realm;
                 for (const auto& g : u.user.Groups) out.Groups.push_back(g.GroupName);
                 all.Users.push_back(std::move(out));
               }
               Json(w, 200, models::Marshal(all));
             }));
    g.Handle("GET", "/api/v1/users/:name", Admin([this](http::ResponseWriter& w, http::Request& r) {
               std::lock_guard lock(s_->mu);
               auto it = s_->users.find(r.Param("name"));
               if (it == s_->users.end()) return Error(w, 404, "NOT_FOUND", "User not found");
               Json(w, 200, models::Marshal(it->second.user));
             }));
    g.Handle("GET", "/api/v1/groups", Admin([this](http::ResponseWriter& w, http::Request&) {
               models::AllGroups all;
               std::lock_guard lock(s_->mu);
               for (const auto& [name, group] : s_->groups) all.Groups.push_back(group);
               Json(w, 200, models::Marshal(all));
             }));
    g.Handle("POST", "/api/v1/groups/names", Admin([this](http::ResponseWriter& w, http::Request& r) {
               auto body = ReadBody(r, w);
               if (!body) return;
               auto req = models::Unmarshal<models::UserNamesGroupNamesRequest>(*body);
               if (!req) return Error(w, 400, "BAD_REQUEST", req.error().Text());
               models::AllGroups all;
               std::lock_guard lock(s_->mu);
               for (const auto& name : req->GroupNames) {
                 if (auto it = s_->groups.find(name); it != s_->groups.end()) all.Groups.push_back(it->second);
               }
               Json(w, 200, models::Marshal(all));
             }));
    AddPermissions(g);
    g.Handle("POST", "/api/v1/import/entities", Admin([](http::ResponseWriter& w, http::Request& r) {
               auto body = ReadBody(r, w);
               if (!body) return;
               auto req = models::Unmarshal<models::AccessImportUsers>(*body);
               if (!req) return Error(w, 400, "BAD_REQUEST", req.error().Text());
               Json(w, 200, "{}");
             }));
    g.Handle("POST", "/api/v1/oauth/token/revoke", Admin([this](http::ResponseWriter& w, http::Request& r) {
               auto body = ReadBody(r, w);
               if (!body) return;
               auto token = http::ParseQuery(*body).Get("token");
               if (!token || token->empty()) return Error(w, 400, "BAD_REQUEST", "token is missing");
               auto t = jws::ParseAndVerify(*token, s_->Ca()->Key(), {jws::Algorithm::kRS256});
               const std::string jti = t ? ClaimText(t->claims, "jti") : "";
               if (jti.empty()) return Error(w, 400, "BAD_REQUEST", "token is not revocable");
               {
                 std::lock_guard lock(s_->mu);
                 s_->revoked.insert(jti);
               }
               Json(w, 200, models::Marshal(models::RevokeResponse{"", "Token revoked", ""}));
             }));
  }

  void AddPermissions(http::RouteGroup g) {
    auto write_one = [this](http::ResponseWriter& w, http::Request& r, bool create) {
      auto body = ReadBody(r, w);
      if (!body) return;
      auto req = models::Unmarshal<models::PermissionsRequest>(*body);
      if (!req) return Error(w, 400, "BAD_REQUEST", req.error().Text());
      models::PermissionsResponse p{req->Name, req->ResourceType, req->DisplayName, req->ServiceId,
                                    req->CustomData, req->Actions, req->Include, req->Exclude};
      if (!create) p.Name = std::string(r.Param("name"));
      if (p.Name.empty()) return Error(w, 400, "BAD_REQUEST", "permission name is missing");
      std::lock_guard lock(s_->mu);
      if (create && s_->permissions.contains(p.Name)) return Error(w, 409, "CONFLICT", "permission exists");
      s_->permissions[p.Name] = p;
      Json(w, create ? 201 : 200, models::Marshal(p));
    };
    g.Handle("POST", "/api/v1/permissions",
             Admin([write_one](http::ResponseWriter& w, http::Request& r) { write_one(w, r, true); }));
    g.Handle("PUT", "/api/v1/permissions/:name",
             Admin([write_one](http::ResponseWriter& w, http::Request& r) { write_one(w, r, false); }));
    g.Handle("GET", "/api/v1/permissions", Admin([this](http::ResponseWriter& w, http::Request& r) {
               const auto service = r.Query().Get("service_id");
               models::AllPermissionsResponse all;
               std::lock_guard lock(s_->mu);
               for (const auto& [name, p] : s_->permissions) {
                 if (!service || p.ServiceId == *service) all.AllPermissions.push_back(p);
               }
               Json(w, 200, models::Marshal(all));
             }));
    g.Handle("GET", "/api/v1/permissions/:name", Admin([this](http::ResponseWriter& w, http::Request& r) {
               std::lock_guard lock(s_->mu);
               auto it = s_->permissions.find(r.Param("name"));
               if (it == s_->permissions.end()) return Error(w, 404, "NOT_FOUND", "Permission not found");
               Json(w, 200, models::Marshal(it->second));
             }));
    g.Handle("DELETE", "/api/v1/permissions/:name", Admin([this](http::ResponseWriter& w, http::Request& r) {
               std::lock_guard lock(s_->mu);
               if (s_->permissions.erase(std::string(r.Param("name"))) == 0) {
                 return Error(w, 404, "NOT_FOUND", "Permission not found");
               }
               w.WriteHeader(204);
             }));
    g.Handle("POST", "/api/v1/permissions/principal", Admin([this](http::ResponseWriter& w, http::Request& r) {
               auto body = ReadBody(r, w);
               if (!body) return;
               auto req = models::Unmarshal<models::UserNamesGroupNamesRequest>(*body);
               if (!req) return Error(w, 400, "BAD_REQUEST", req.error().Text());
               models::AllPermissionsResponse all;
               std::lock_guard lock(s_->mu);
               for (const auto& [name, p] : s_->permissions) {
                 if (p.Actions && Names(*p.Actions, *req)) all.AllPermissions.push_back(p);
               }
               Json(w, 200, models::Marshal(all));
             }));
  }

  // Whether the permission's actions name one of the users or groups.
  static bool Names(const models::Actions& a, const models::UserNamesGroupNamesRequest& req) {
    for (const auto& u : req.UserNames) {
      if (a.Users.contains(u)) return true;
    }
    for (const auto& g : req.GroupNames) {
      if (a.Groups.contains(g)) return true;
    }
    return false;
  }

  api::access::serviceregistry::HeartbeatInfo Topology() const {
    return s_->CurrentTopology();
  }

  // Verifies a join token: signature under the padded join key, its "kid".
  Result<jws::Token> VerifyJoin(std::string_view token, int& status) const {
    status = 403;
    if (s_->opts.join_key_hex.empty()) return Fail(zv::Error("no join key configured"));
    auto t = accessclient::utils::jointoken::VerifyJoinToken(token, s_->opts.join_key_hex);
    if (!t) {
      if (t.error().Is(jws::ErrTokenMalformed())) status = 400;
      return Fail(zv::Error("invalid join token: " + t.error().Text()));
    }
    auto kid = t->header.find("kid");
    if (kid == t->header.end() || !kid->is_string() || kid->get<std::string>() != s_->join_key_id) {
      return Fail(zv::Error("unknown join key id"));
    }
    return t;
  }

  void Record(JoinRecord rec) {
    s_->Log(std::string(rec.router ? "router join" : "join") + (rec.accepted ? " accepted" : " refused: ") +
            Printable(rec.reason));
    std::lock_guard lock(s_->mu);
    s_->joins.push_back(std::move(rec));
  }

  // Why a join is refused, with the status it is answered with.
  struct Refusal {
    int status;
    std::string reason;
  };
  // The 200 answer of an accepted join.
  struct JoinAnswer {
    std::string_view content_type;
    std::string body;
  };
  // Checks the claims of a verified token and makes the answer; it hands
  // out an admin token, whose id it stores in `admin_token_id`.
  using Admitted = std::expected<JoinAnswer, Refusal>;
  using Admit = std::function<Admitted(const json& claims, std::string* admin_token_id)>;

  // Reads and verifies a join token, admits it, records the outcome and
  // answers it.
  void HandleJoin(http::ResponseWriter& w, http::Request& r, bool router, const Admit& admit) {
    auto body = ReadBody(r, w);
    if (!body) return;
    JoinRecord rec{router, std::string(platform::strings::TrimSpace(*body)), nullptr, false, "", ""};
    auto refuse = [&](int status, std::string reason) {
      rec.reason = reason;
      Record(std::move(rec));
      Error(w, status, status == 400 ? "BAD_REQUEST" : "FORBIDDEN", reason);
    };
    int status = 0;
    auto t = VerifyJoin(rec.token, status);
    if (!t) return refuse(status, t.error().Text());
    rec.claims = t->claims;
    auto answer = admit(t->claims, &rec.admin_token_id);
    if (!answer) return refuse(answer.error().status, std::move(answer.error().reason));
    rec.accepted = true;
    Record(std::move(rec));
    Answer(w, 200, answer->content_type, answer->body);
  }

  void Join(http::ResponseWriter& w, http::Request& r) {
    HandleJoin(w, r, false, [this](const json& claims, std::string* admin_token_id) -> Admitted {
      auto exp = claims.find("exp");
      if (exp == claims.end() || !exp->is_number() || exp->get<double>() <= static_cast<double>(NowMillis())) {
        return std::unexpected(Refusal{403, "join token expired"});
      }
      const std::string service = ClaimText(claims, "service_id");
      if (!accessclient::utils::serviceid::Parse(service)) {
        return std::unexpected(Refusal{400, "invalid service id in join token"});
      }
      auto admin = s_->MintAdmin(service, admin_token_id);
      if (!admin) return std::unexpected(Refusal{500, admin.error().Text()});
      return JoinAnswer{"application/json", models::Marshal(models::JoinResponse{*admin})};
    });
  }

  void RouterJoin(http::ResponseWriter& w, http::Request& r) {
    HandleJoin(w, r, true, [this](const json& claims, std::string* admin_token_id) -> Admitted {
      const std::int64_t now = NowSeconds();
      auto iat = claims.find("iat");
      const auto issued = iat == claims.end() ? std::nullopt : accessclient::models::IntegerPart(*iat);
      if (!issued || *issued < now - kRouterJoinSkewSeconds || *issued > now + kRouterJoinSkewSeconds) {
        return std::unexpected(Refusal{403, "join token too old or not yet valid"});
      }
      const std::string service = ClaimText(claims, "service_id");
      if (!accessclient::utils::serviceid::Parse(service)) {
        return std::unexpected(Refusal{400, "invalid service id in join token"});
      }
      auto pub = jws::Base64StdDecode(ClaimText(claims, "public_key"));
      if (!pub || pub->empty()) return std::unexpected(Refusal{400, "invalid public key in join token"});
      const std::string check_url = ClaimText(claims, "check_url");
      if (s_->opts.call_check_url && !check_url.empty()) {
        if (auto why = Check(check_url); !why.empty()) {
          return std::unexpected(Refusal{400, "connectivity test failed: " + why});
        }
      }
      std::string ip = ClaimText(claims, "node_ip");
      auto cert = s_->Ca()->Sign(*pub, ip.empty() ? "localhost" : ip, service);
      if (!cert) return std::unexpected(Refusal{400, "cannot sign the router certificate: " + cert.error().Text()});
      auto admin = s_->MintAdmin(service, admin_token_id);
      if (!admin) return std::unexpected(Refusal{500, admin.error().Text()});
      json header = {{"alg", "HS256"}, {"kid", s_->join_key_id}, {"typ", "JWT"}};
      json answer_claims = {{"iat", now},
                            {"exp", now + 60},
                            {"token", *admin},
                            {"tls_enabled", s_->opts.tls_enabled},
                            {"tls_minimal_version", s_->opts.tls_minimal_version},
                            {"root_cert", jws::Base64StdEncode(s_->Ca()->RootDer())},
                            {"signed_cert", jws::Base64StdEncode(*cert)}};
      auto key = accessclient::utils::joinkey::GetSigningKey(s_->opts.join_key_hex);
      auto hmac = key ? jws::Key::Hmac(*key) : Result<jws::Key>(Fail(key.error()));
      auto answer = hmac ? jws::Sign(header, answer_claims, *hmac) : Result<std::string>(Fail(hmac.error()));
      if (!answer) return std::unexpected(Refusal{500, answer.error().Text()});
      return JoinAnswer{"text/plain", std::move(*answer)};
    });
  }

  // Calls a router's connectivity check; empty when it answered 200.
  std::string Check(const std::string& url) const {
    if (!url.starts_with("http://") && !url.starts_with("https://")) return "unsupported check URL";
    auto resp = s_->check_client->Get(zv::Context::Background(), url);
    if (!resp) return resp.error().Text();
    if (resp->status != 200) return "status " + std::to_string(resp->status);
    return "";
  }

  void SignCertificate(http::ResponseWriter& w, http::Request& r) {
    auto body = ReadBody(r, w);
    if (!body) return;
    auto req = models::Unmarshal<models::SignCertificateRequest>(*body);
    if (!req) return Error(w, 400, "BAD_REQUEST", req.error().Text());
    auto pub = jws::Base64StdDecode(req->PublicKey);
    if (!pub || pub->empty()) return Error(w, 400, "BAD_REQUEST", "invalid public key");
    auto cert = s_->Ca()->Sign(*pub, req->SubjectIpOrDns, req->SubjectIpOrDns);
    if (!cert) return Error(w, 400, "BAD_REQUEST", cert.error().Text());
    Json(w, 200, models::Marshal(models::SignCertificateResponse{jws::Base64StdEncode(*cert)}));
  }

  // --- repository server -------------------------------------------------

  void AddRepository(http::RouteGroup g) {
    // Basic for users, or the bearer of a replicator's connection file.
    g.Handle("GET", "/api/system/service_id", [this](http::ResponseWriter& w, http::Request& r) {
      const std::string authorization = r.Headers().Get("Authorization");
      const bool bearer = authorization.starts_with("Bearer ") && BearerValid(authorization.substr(7));
      if (!bearer && !BasicValid(authorization, false)) {
        w.Headers().Set("WWW-Authenticate", "Basic realm=\"standin\"");
        return Error(w, 401, "UNAUTHORIZED", "Bad credentials");
      }
      Answer(w, 200, "text/plain", s_->repo_id);
    });
    // A tracker's call home: the body is kept for the test to read.
    g.Handle("POST", "/api/system/usage", [this](http::ResponseWriter& w, http::Request& r) {
      const std::string authorization = r.Headers().Get("Authorization");
      if (!authorization.starts_with("Bearer ") || !BearerValid(authorization.substr(7))) {
        return Error(w, 401, "UNAUTHORIZED", "Bad credentials");
      }
      auto body = r.Body().ReadAll(1 << 20);
      if (!body) return Error(w, 400, "BAD_REQUEST", "body too large");
      {
        std::lock_guard lock(s_->mu);
        s_->usage_reports.push_back(*body);
      }
      Answer(w, 200, "text/plain", "");
    });
    // A replicator's registration: no proxy unless a script answers one.
    g.Handle("POST", "/api/replicator/register", [this](http::ResponseWriter& w, http::Request& r) {
      const std::string authorization = r.Headers().Get("Authorization");
      if (!authorization.starts_with("Bearer ") || !BearerValid(authorization.substr(7))) {
        return Error(w, 401, "UNAUTHORIZED", "Bad credentials");
      }
      Json(w, 200, json{{"externalUrl", ""}, {"serviceId", s_->repo_id}}.dump());
    });
    g.Handle("POST", "/api/security/access/admin/token", Basic(
                                                             [this](http::ResponseWriter& w, http::Request& r) {
                                                               AdminToken(w, r);
                                                             },
                                                             true));
    g.Handle("POST", "/api/security/auth/login",
             Basic([this](http::ResponseWriter& w, http::Request& r) { Login(w, r); }, false));
    g.Handle("POST", "/api/system/gateway/openid/auth/:service",
             Admin([this](http::ResponseWriter& w, http::Request& r) { OpenIdAuth(w, r); }));
    g.Handle("GET", "/api/system/gateway/openid/info/:service",
             Admin([this](http::ResponseWriter& w, http::Request& r) { OpenIdInfo(w, r); }));
    g.Handle("GET", "/api/security/groups", Basic(
                                                [this](http::ResponseWriter& w, http::Request& r) {
                                                  std::vector<models::AllDtxGroupsModel> all;
                                                  std::lock_guard lock(s_->mu);
                                                  for (const auto& [name, group] : s_->groups) {
                                                    all.push_back({name, "http://" + r.Host() +
                                                                             "/depotrix/api/security/groups/" +
                                                                             http::PathEscape(name)});
                                                  }
                                                  Json(w, 200, models::Marshal(all));
                                                },
                                                false));
    auto authorized = [this](std::string_view authorization) {
      if (authorization.starts_with("Bearer ")) return BearerValid(authorization.substr(7));
      return BasicValid(authorization, false);
    };
    AddPathTokenRoutes(g, s_, authorized);
    AddRepositoryFileRoutes(g, s_, authorized);
    AddEventRoutes(g, s_);
    AddBlobRoutes(
        g, s_,
        [this](std::string_view authorization) {
          return authorization.starts_with("Bearer ") && BearerValid(authorization.substr(7));
        },
        authorized);
  }

  // A token signed here that has not expired.
  bool BearerValid(std::string_view token) const {
    auto t = jws::ParseAndVerify(token, s_->Ca()->Key(), {jws::Algorithm::kRS256});
    if (!t) return false;
    auto exp = t->claims.find("exp");
    return exp != t->claims.end() && exp->is_number() && NowSeconds() < exp->get<std::int64_t>();
  }

  void AdminToken(http::ResponseWriter& w, http::Request& r) {
    auto body = ReadBody(r, w);
    if (!body) return;
    auto req = models::Unmarshal<models::AdminTokenRequest>(*body);
    if (!req) return Error(w, 400, "BAD_REQUEST", req.error().Text());
    if (!accessclient::utils::serviceid::Parse(req->ServiceId)) {
      return Error(w, 400, "BAD_REQUEST", "invalid service id");
    }
    auto admin = s_->MintAdmin(req->ServiceId);
    if (!admin) return Error(w, 500, "INTERNAL_ERROR", admin.error().Text());
    Json(w, 200, models::Marshal(models::AdminTokenResponse{*admin, "Bearer"}));
  }

  // The user a login names by password or by access token, or why it fails.
  Result<models::UserResponse> LoginUser(const std::string& body) {
    auto j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail(zv::Error("invalid body", ErrorKind::kInvalidArgument));
    std::string user = ClaimText(j, "username");
    if (auto token = ClaimText(j, "token"); !token.empty()) {
      auto t = jws::ParseAndVerify(token, s_->Ca()->Key(), {jws::Algorithm::kRS256});
      const std::string sub = t ? ClaimText(t->claims, "sub") : "";
      const auto pos = sub.find("/users/");
      if (pos == std::string::npos) return Fail(zv::Error("Bad credentials", ErrorKind::kPermissionDenied));
      user = sub.substr(pos + 7);
    } else {
      std::lock_guard lock(s_->mu);
      auto it = s_->users.find(user);
      if (it == s_->users.end() || it->second.password.empty() ||
          !SecretEquals(ClaimText(j, "password"), it->second.password)) {
        return Fail(zv::Error("Bad credentials", ErrorKind::kPermissionDenied));
      }
    }
    std::lock_guard lock(s_->mu);
    auto it = s_->users.find(user);
    if (it == s_->users.end()) return Fail(zv::Error("User not found", ErrorKind::kNotFound));
    return it->second.user;
  }

  // The legacy login: failures are answered 200 with {"error"}, as the
  // callers read them.
  void Login(http::ResponseWriter& w, http::Request& r) {
    auto body = ReadBody(r, w);
    if (!body) return;
    auto user = LoginUser(*body);
    if (!user && user.error().Kind() == ErrorKind::kInvalidArgument) {
      return Error(w, 400, "BAD_REQUEST", user.error().Text());
    }
    if (!user) return Json(w, 200, json{{"error", user.error().Text()}}.dump());
    Json(w, 200, models::Marshal(*user));
  }

  // The login of a service's user through single sign-on, sent with the
  // service's admin token: a user's wrong credentials are refused 401.
  void OpenIdAuth(http::ResponseWriter& w, http::Request& r) {
    if (!accessclient::utils::serviceid::Parse(std::string(r.Param("service")))) {
      return Error(w, 400, "BAD_REQUEST", "invalid service id");
    }
    auto body = ReadBody(r, w);
    if (!body) return;
    auto user = LoginUser(*body);
    if (!user && user.error().Kind() == ErrorKind::kInvalidArgument) {
      return Error(w, 400, "BAD_REQUEST", user.error().Text());
    }
    if (!user) return Error(w, 401, "UNAUTHORIZED", user.error().Text());
    Json(w, 200, models::Marshal(*user));
  }

  // Where a service's users sign on: addresses under this server that name
  // the service and the address the user comes back to.
  void OpenIdInfo(http::ResponseWriter& w, http::Request& r) {
    const std::string service(r.Param("service"));
    if (!accessclient::utils::serviceid::Parse(service)) return Error(w, 400, "BAD_REQUEST", "invalid service id");
    auto encoded = r.Query().Get("service_url");
    auto decoded = encoded ? jws::Base64StdDecode(*encoded) : Result<std::string>(std::string());
    if (!encoded || !decoded || decoded->empty()) return Error(w, 400, "BAD_REQUEST", "service_url is missing");
    const std::string base = "http://" + r.Host() + "/depotrix/openid/" + http::PathEscape(service);
    models::AccessSsoInfoResponse info;
    info.Enabled = true;
    info.LoginUrl = base + "/login?redirect=" + http::QueryEscape(*decoded);
    info.UserInfoUrl = base + "/userinfo";
    info.LogoutUrl = base + "/logout";
    info.TokenUrl = base + "/token";
    Json(w, 200, models::Marshal(info));
  }

  // --- control paths -----------------------------------------------------

  void AddControl(http::RouteGroup g) {
    g.Handle("POST", "/script", [this](http::ResponseWriter& w, http::Request& r) {
      auto j = JsonBody(r, w);
      if (!j) return;
      ScriptedAnswer a;
      a.status = j->value("status", 0);
      a.body = j->value("body", "");
      a.content_type = j->value("content_type", "application/json");
      a.delay = std::chrono::milliseconds(j->value("delay_ms", 0));
      a.times = j->value("times", 1);
      std::lock_guard lock(s_->mu);
      s_->rest_scripts.push_back({j->value("method", "*"), j->value("path", ""), a});
      Json(w, 200, "{}");
    });
    g.Handle("POST", "/grpc-script", [this](http::ResponseWriter& w, http::Request& r) {
      auto j = JsonBody(r, w);
      if (!j) return;
      ScriptedGrpcAnswer a;
      a.code = static_cast<grpc::StatusCode>(j->value("code", 0));
      a.message = j->value("message", "");
      a.delay = std::chrono::milliseconds(j->value("delay_ms", 0));
      a.times = j->value("times", 1);
      std::lock_guard lock(s_->mu);
      s_->grpc_scripts.push_back({j->value("method", ""), a});
      Json(w, 200, "{}");
    });
    g.Handle("POST", "/clear-scripts", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lock(s_->mu);
      s_->rest_scripts.clear();
      s_->grpc_scripts.clear();
      Json(w, 200, "{}");
    });
    g.Handle("POST", "/revoke-admin-tokens", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard lock(s_->mu);
      for (const auto& [jti, exp] : s_->admin_tokens) s_->revoked.insert(jti);
      Json(w, 200, "{}");
    });
    g.Handle("POST", "/config-notice", [this](http::ResponseWriter& w, http::Request& r) {
      auto body = ReadBody(r, w);
      if (!body) return;
      api::access::config::AffectedConfigsResponse notice;
      if (!google::protobuf::util::JsonStringToMessage(*body, &notice).ok()) {
        return Error(w, 400, "BAD_REQUEST", "invalid notice");
      }
      Json(w, 200, json{{"delivered", s_->config_hub.Push(notice)}}.dump());
    });
    g.Handle("POST", "/permission-notice", [this](http::ResponseWriter& w, http::Request& r) {
      auto body = ReadBody(r, w);
      if (!body) return;
      api::access::permission::AffectedEntitiesResponse notice;
      if (!google::protobuf::util::JsonStringToMessage(*body, &notice).ok()) {
        return Error(w, 400, "BAD_REQUEST", "invalid notice");
      }
      Json(w, 200, json{{"delivered", s_->permission_hub.Push(notice)}}.dump());
    });
    // Tokens signed with the token key: {"admin_service_id": "zvdp@x"} for a
    // service's admin token, or {"claims": {...}} where "aud", "iss", "iat",
    // "exp" (an hour) and "jti" are filled in when absent.
    g.Handle("POST", "/token", [this](http::ResponseWriter& w, http::Request& r) {
      auto j = JsonBody(r, w);
      if (!j) return;
      Result<std::string> token = Fail(zv::Error("no claims"));
      if (auto admin = j->find("admin_service_id"); admin != j->end() && admin->is_string()) {
        token = s_->MintAdmin(admin->get<std::string>());
      } else if (auto c = j->find("claims"); c != j->end() && c->is_object()) {
        json claims = *c;
        const std::int64_t now = NowSeconds();
        if (!claims.contains("aud")) claims["aud"] = "*@*";
        if (!claims.contains("iss")) claims["iss"] = s_->access_id;
        if (!claims.contains("iat")) claims["iat"] = now;
        if (!claims.contains("exp")) claims["exp"] = now + 3600;
        if (!claims.contains("jti")) claims["jti"] = accessclient::utils::ulidutils::New().String();
        token = s_->Mint(claims);
      } else {
        return Error(w, 400, "BAD_REQUEST", "claims or admin_service_id is required");
      }
      if (!token) return Error(w, 500, "INTERNAL", token.error().Text());
      Json(w, 200, json{{"token", *token}}.dump());
    });
    // Directory data: {"user": UserResponse, "password": "..."} and a
    // PermissionsResponse, as the access service's REST API writes them.
    g.Handle("POST", "/user", [this](http::ResponseWriter& w, http::Request& r) {
      auto j = JsonBody(r, w);
      if (!j) return;
      auto user = models::Unmarshal<models::UserResponse>(j->value("user", json::object()).dump());
      if (!user) return Error(w, 400, "BAD_REQUEST", user.error().Text());
      std::lock_guard lock(s_->mu);
      const std::string name = user->UserName;
      s_->users[name] = StoredUser{std::move(*user), j->value("password", "")};
      Json(w, 200, "{}");
    });
    g.Handle("POST", "/permission", [this](http::ResponseWriter& w, http::Request& r) {
      auto body = ReadBody(r, w);
      if (!body) return;
      auto permission = models::Unmarshal<models::PermissionsResponse>(*body);
      if (!permission) return Error(w, 400, "BAD_REQUEST", permission.error().Text());
      std::lock_guard lock(s_->mu);
      const std::string name = permission->Name;
      s_->permissions[name] = std::move(*permission);
      Json(w, 200, "{}");
    });
    g.Handle("GET", "/received", [this](http::ResponseWriter& w, http::Request&) { Received(w); });
    g.Handle("POST", "/event-data", [this](http::ResponseWriter& w, http::Request& r) {
      auto j = JsonBody(r, w);
      if (!j) return;
      EventData d;
      d.proxies = j->value("proxies", json::array());
      d.base_url = j->value("base_url", "");
      d.domains = j->value("domains", json::array());
      if (auto it = j->find("refusals"); it != j->end() && it->is_object()) {
        for (const auto& [key, reasons] : it->items()) {
          if (reasons.is_array()) d.refusals[key] = reasons.get<std::vector<std::string>>();
        }
      }
      std::lock_guard lock(s_->mu);
      s_->event_data = std::move(d);
      Json(w, 200, "{}");
    });
  }

  std::optional<json> JsonBody(http::Request& r, http::ResponseWriter& w) {
    auto body = ReadBody(r, w);
    if (!body) return std::nullopt;
    auto j = json::parse(*body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      Error(w, 400, "BAD_REQUEST", "invalid body");
      return std::nullopt;
    }
    return j;
  }

  template <class M>
  static json ProtoJson(const M& m) {
    std::string out;
    (void)google::protobuf::util::MessageToJsonString(m, &out);
    return json::parse(out, nullptr, false);
  }

  void Received(http::ResponseWriter& w) {
    json out = {{"registrations", json::array()},
                {"unregistrations", json::array()},
                {"heartbeats", json::array()},
                {"joins", json::array()},
                {"event_calls", json::array()}};
    std::lock_guard lock(s_->mu);
    for (const auto& m : s_->registrations) out["registrations"].push_back(ProtoJson(m));
    for (const auto& m : s_->unregistrations) out["unregistrations"].push_back(ProtoJson(m));
    for (const auto& m : s_->heartbeats) out["heartbeats"].push_back(ProtoJson(m));
    // Join tokens are credentials: their claims are shown, never the token.
    for (const auto& j : s_->joins) {
      out["joins"].push_back(
          {{"router", j.router},
           {"accepted", j.accepted},
           {"reason", j.reason},
           {"claims", j.claims},
           {"admin_token_id", j.admin_token_id}});
    }
    for (const auto& c : s_->event_calls) {
      out["event_calls"].push_back({{"method", c.method},
                                    {"path", c.path},
                                    {"service_id", c.service_id},
                                    {"node_id", c.node_id},
                                    {"user_agent", c.user_agent},
                                    {"trace", c.trace},
                                    {"bearer_id", c.bearer_id},
                                    {"body", c.body}});
    }
    Json(w, 200, out.dump());
  }

  State* s_;
};

}  // namespace

http::Handler NewRestHandler(const std::shared_ptr<Standin::State>& state) {
  // The routes capture the Rest object; the handler keeps it alive.
  auto rest = std::make_shared<Rest>(state.get());
  return [rest, handler = rest->Build()](http::ResponseWriter& w, http::Request& r) { handler(w, r); };
}

}  // namespace zv::testing::standin
