#include "event/httpclient/depotrix/depotrix.h"

#include <atomic>
#include <mutex>

#include "commons/log/line_format.h"
#include "event/httpclient/httpclient.h"
#include "platform/encoding/json_dump.h"
#include "platform/format/format.h"

namespace zv::event::httpclient::depotrix {
namespace {

namespace http = platform::http;
namespace models = accessclient::models;
using json = nlohmann::json;

constexpr char kProxiesPath[] = "/api/system/configuration/platform/proxies";
constexpr char kDomainsPath[] = "/api/events/domains";
constexpr char kBaseUrlPath[] = "/api/system/configuration/platform/baseUrl";
constexpr char kValidatePath[] = "/api/events/subscriptions/validate";
// A failure answer is shown in the debug log up to this many bytes.
constexpr std::size_t kLoggedBodyBytes = 1024;
// The answers are small lists; anything larger is refused by the transport.
constexpr std::uint64_t kMaxAnswerBytes = 16ull << 20;

std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Deeper answers are refused: none of ours nests beyond a few levels.
constexpr int kMaxJsonDepth = 64;

template <class F>
auto ParseJson(const std::string& body, F read) -> Result<decltype(read(json()))> {
  try {
    return read(json::parse(body, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxJsonDepth) throw std::runtime_error("the answer nests too deeply");
      return true;
    }));
  } catch (const std::exception& e) {
    return Fail(zv::Error(e.what()));
  }
}

// A failure answer's body for one debug line: bounded, control characters
// escaped (it comes from outside).
std::string LoggableBody(std::string_view body) {
  std::string out;
  commons::log::SanitizeText(body.substr(0, kLoggedBodyBytes), commons::log::Breaks::kEscape, out);
  if (body.size() > kLoggedBodyBytes) out += "...";
  return out;
}

// Holds the client-credentials token; checked before every request.
class depotrixTokenProvider {
 public:
  depotrixTokenProvider(std::shared_ptr<TokenSource> tokens, utils::nodeinfo::HolderPtr node_info,
                        std::shared_ptr<commons::log::Logger> logger)
      : tokens_(std::move(tokens)), node_info_(std::move(node_info)), logger_(std::move(logger)) {}

  Result<std::string> getOrCreateToken(const zv::Context& ctx) {
    auto current = held();
    if (current.empty()) {
      logger_->Debugfc(ctx, "Current token is not set");
      return renewed(ctx, current);
    }
    auto verified = tokens_->VerifyToken(ctx, current, models::ServiceId{"zvdp", "*"});
    if (!verified) {
      logger_->Debugfc(ctx, "Verify token failed: %+v", verified.error());
      forget(current);
      return renewed(ctx, current);
    }
    if (verified->IsInvalid()) {
      logger_->Debugfc(ctx, "Current token is rejected");
      return renewed(ctx, current);
    }
    return current;
  }

 private:
  // Renews unless another task replaced `seen` while this one waited: the
  // caches start together and would each make a token.
  Result<std::string> renewed(const zv::Context& ctx, const std::string& seen) {
    std::lock_guard renewing(renew_mu_);
    if (auto now = held(); !now.empty() && now != seen) return now;
    if (auto st = resetToken(ctx); !st) return Fail(st.error());
    auto token = held();
    if (token.empty()) return Fail(zv::Error("failed to create token, the access service returned no token"));
    return token;
  }

  Status resetToken(const zv::Context& ctx) {
    logger_->Debugfc(ctx, "Resetting token");
    models::TokenRequest req;
    req.GrantType = "client_credentials";
    req.UserName = node_info_->GetServiceId().GetFormatName();
    req.Scope = models::TokenValues{"api:*", "applied-permissions/admin"};
    req.Refreshable = true;
    req.ExpiresIn = 86400;
    req.Audience = models::TokenValues{"zvdp@*", "zv-depotrix@*"};
    auto resp = tokens_->CreateToken(ctx, req);
    if (!resp) return Fail(resp.error());
    std::lock_guard lock(mu_);
    token_ = resp->TokenValue;
    return Ok();
  }

  std::string held() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  // Forgets `token` unless another task has replaced it meanwhile.
  void forget(const std::string& token) {
    std::lock_guard lock(mu_);
    if (token_ == token) token_.clear();
  }

  std::shared_ptr<TokenSource> tokens_;
  utils::nodeinfo::HolderPtr node_info_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::mutex renew_mu_;  // one renewal at a time
  mutable std::mutex mu_;
  std::string token_;  // guarded by mu_; empty when none
};

// What differs between the four requests.
struct Call {
  const char* debug;         // logged before the request
  std::string method;        // "GET" or "POST"
  const char* path;          // below the repository server's base
  const char* failure;       // the HttpStatusError's message
  const char* failure_log;   // the debug line of a failure answer's body; null: drained unread
  std::string body;          // POST only
};

class depotrixClient final : public DepotrixClient {
 public:
  depotrixClient(std::shared_ptr<TokenSource> tokens, utils::nodeinfo::HolderPtr node_info, ClientConfig config,
                 std::shared_ptr<commons::log::Logger> logger)
      : base_(zv::format::Sprintf("http://localhost:%d/depotrix", config.RouterPort)),
        logger_(logger),
        tokens_(std::move(tokens), node_info, logger),
        http_(Options(config), logger, node_info) {}

  Result<std::string> GetBaseUrl(const zv::Context& ctx) override {
    auto resp = Send(ctx, {"Fetching base URL from Depotrix", "GET", kBaseUrlPath, "failed to fetch base URL from Depotrix",
                           "Fetch base URL from Depotrix returned: %d %s", ""});
    if (!resp) return Fail(resp.error());
    return ParseJson(resp->body, [](const json& j) {
      if (!j.is_object()) throw std::runtime_error("the base URL answer is not a JSON object");
      auto it = j.find("base_url");
      return it == j.end() ? std::string() : it->get<std::string>();
    });
  }

  Result<std::vector<Domain>> GetDomains(const zv::Context& ctx) override {
    auto resp = Send(ctx, {"Fetching domains from Depotrix", "GET", kDomainsPath, "failed to fetch domains from Depotrix",
                           "Fetch domains from Depotrix returned: %d %s", ""});
    if (!resp) return Fail(resp.error());
    return UnmarshalDomains(resp->body);
  }

  Result<ProxyList> GetProxies(const zv::Context& ctx) override {
    auto resp = Send(ctx, {"Fetching proxies from Depotrix", "GET", kProxiesPath,
                           "failure to get the list of proxies from Depotrix", nullptr, ""});
    if (!resp) return Fail(resp.error());
    auto list = UnmarshalProxyList(resp->body);
    if (list) logger_->Debugfc(ctx, "Got %d proxies from Depotrix", list->Proxies.size());
    return list;
  }

  Result<ValidationResult> ValidateSubscription(const zv::Context& ctx, const Subscription& subscription) override {
    auto resp = Send(ctx, {"Validating subscription with Depotrix", "POST", kValidatePath,
                           "failed to validate the subscription on Depotrix",
                           "Validate subscriptions on Depotrix returned %d %s", MarshalSubscription(subscription) + "\n"},
                     400);
    if (!resp) return Fail(resp.error());
    if (resp->status == 200) {
      DiscardResponseBody(ctx, *logger_, *resp);
      return ValidationResult{true, std::nullopt};
    }
    return ParseJson(resp->body, [](const json& j) {
      if (!j.is_object()) throw std::runtime_error("the validation answer is not a JSON object");
      ValidationError refusal;
      if (auto it = j.find("errors"); it != j.end() && !it->is_null()) {
        refusal.Errors = it->get<std::vector<std::string>>();
      }
      return ValidationResult{false, std::move(refusal)};
    });
  }

 private:
  static http::ClientOptions Options(const ClientConfig& config) {
    http::ClientOptions o;
    o.proxy = http::ProxyOptions::None();
    // No call goes unbounded: a time-out of zero or less is the default.
    const auto timeout = config.Timeout > std::chrono::nanoseconds::zero() ? config.Timeout : ClientConfig{}.Timeout;
    o.timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(timeout), std::chrono::milliseconds(1));
    o.connect_timeout = std::min(o.connect_timeout, o.timeout);
    o.max_response_bytes = kMaxAnswerBytes;
    return o;
  }

  // Sends `call` with a token; an answer of 200 (or `also_accepted`) comes
  // back, any other is an HttpStatusError.
  Result<http::ClientResponse> Send(const zv::Context& ctx, const Call& call, int also_accepted = 0) {
    logger_->Debugfc(ctx, "%s", call.debug);
    http::ClientRequest req;
    req.method = call.method;
    req.url = base_ + call.path;
    if (call.method == "POST") {
      req.headers.Set("Content-Type", "application/json");
      req.body = call.body;
    }
    auto token = tokens_.getOrCreateToken(ctx);
    if (!token) return Fail(token.error());
    req.headers.Set("Authorization", "Bearer " + *token);
    auto resp = http_.Do(ctx, std::move(req));
    if (!resp) return Fail(resp.error());
    logger_->Debugfc(ctx, "Got HTTP %d from Depotrix", resp->status);
    if (resp->status == 200 || (also_accepted != 0 && resp->status == also_accepted)) return resp;
    if (call.failure_log == nullptr) {
      DiscardResponseBody(ctx, *logger_, *resp);
    } else {
      logger_->Debugfc(ctx, commons::log::FormatText(call.failure_log), resp->status, LoggableBody(resp->body));
    }
    return Fail(NewHttpStatusError(resp->status, call.failure));
  }

  std::string base_;
  std::shared_ptr<commons::log::Logger> logger_;
  depotrixTokenProvider tokens_;
  Client http_;
};

class accessTokenSource final : public TokenSource {
 public:
  explicit accessTokenSource(std::shared_ptr<accessclient::service::AccessTokenService> tokens)
      : tokens_(std::move(tokens)) {}
  Result<models::TokenResponse> CreateToken(const zv::Context& ctx, const models::TokenRequest& req) override {
    return tokens_->CreateToken(ctx, req);
  }
  Result<models::VerifyResult> VerifyToken(const zv::Context& ctx, std::string_view token,
                                           const models::ServiceId& verifier) override {
    return tokens_->VerifyToken(ctx, token, verifier);
  }

 private:
  std::shared_ptr<accessclient::service::AccessTokenService> tokens_;
};

}  // namespace

std::string MarshalSubscription(const Subscription& s) {
  nlohmann::ordered_json filter;
  filter["domain"] = s.Filter.Domain;
  filter["event_types"] = s.Filter.EventTypes ? nlohmann::ordered_json(*s.Filter.EventTypes) : nullptr;
  filter["criteria"] = s.Filter.Criteria;
  nlohmann::ordered_json j;
  j["key"] = s.Key;
  j["event_filter"] = std::move(filter);
  return platform::encoding::DumpJson(j);
}

Result<ProxyList> UnmarshalProxyList(const std::string& body) {
  return ParseJson(body, [](const json& j) {
    if (!j.is_object()) throw std::runtime_error("the proxy list is not a JSON object");
    ProxyList list;
    auto proxies = j.find("proxies");
    if (proxies == j.end() || proxies->is_null()) return list;
    for (const auto& p : *proxies) {
      Proxy proxy;
      proxy.Key = Text(p, "key");
      proxy.Host = Text(p, "host");
      proxy.Port = p.value("port", std::int64_t{0});
      proxy.Username = Text(p, "username");
      proxy.Password = Text(p, "password");
      proxy.PlatformDefault = p.value("platform_default", false);
      if (auto it = p.find("services"); it != p.end() && !it->is_null()) {
        proxy.Services = it->get<std::vector<std::string>>();
      }
      list.Proxies.push_back(std::move(proxy));
    }
    return list;
  });
}

Result<std::vector<Domain>> UnmarshalDomains(const std::string& body) {
  return ParseJson(body, [](const json& j) {
    std::vector<Domain> out;
    if (j.is_null()) return out;
    for (const auto& d : j) {
      Domain domain{Text(d, "id"), Text(d, "name"), Text(d, "service"), {}};
      if (auto it = d.find("eventTypes"); it != d.end() && !it->is_null()) {
        for (const auto& t : *it) {
          domain.EventTypes.push_back({Text(t, "id"), Text(t, "name"), Text(t, "description"), Text(t, "payloadSample")});
        }
      }
      out.push_back(std::move(domain));
    }
    return out;
  });
}

std::shared_ptr<TokenSource> AccessTokenSource(std::shared_ptr<accessclient::service::AccessTokenService> tokens) {
  return std::make_shared<accessTokenSource>(std::move(tokens));
}

std::shared_ptr<DepotrixClient> NewDepotrixClient(std::shared_ptr<TokenSource> tokens,
                                                  utils::nodeinfo::HolderPtr node_info, ClientConfig config,
                                                  std::shared_ptr<commons::log::Logger> logger) {
  return std::make_shared<depotrixClient>(std::move(tokens), std::move(node_info), config, std::move(logger));
}

}  // namespace zv::event::httpclient::depotrix
