#include "router/client/access/join/join.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>

#include "accessclient/models/access_token.h"
#include "accessclient/utils/joinkey/joinkey.h"
#include "accessclient/utils/jointoken/jointoken.h"
#include "commons/utils/jobutil/jobutil.h"
#include "platform/http/url.h"
#include "platform/format/format.h"
#include "platform/http/server/server.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "platform/jws/keys.h"
#include "router/utils/tracing/tracing.h"
#include "router/utils/fileutils/fileutils.h"
#include "router/utils/log/log.h"

namespace zv::router::client::access::join {
namespace {

using utils::log::Level;
using utils::log::logf;
using json = nlohmann::ordered_json;

constexpr std::string_view kPingPath = "/router/api/v1/system/ping";

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RandomId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string TextMember(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

zv::Status CheckTimes(const json& claims, std::int64_t now) {
  const std::int64_t iat = accessclient::models::NumberClaim(claims, "iat");
  const std::int64_t exp = accessclient::models::NumberClaim(claims, "exp");
  const std::int64_t nbf = accessclient::models::NumberClaim(claims, "nbf");
  if (iat != 0 && iat > now) {
    // A clock slightly behind the service's is tolerated.
    if (iat > now + 5) return zv::Fail(zv::Errorf("token used at: %d but was issued at: %d", now, iat));
  } else if (exp != 0 && exp < now) {
    return zv::Fail(zv::Error("token is expired"));
  } else if (nbf != 0 && nbf > now) {
    return zv::Fail(zv::Error("token is not valid yet"));
  }
  if (iat + 35 < now) return zv::Fail(zv::Errorf("jwt too old; iat: %d; expected minimum: %d", iat, now - 35));
  return zv::Ok();
}

// The temporary listener that answers the access service's call back to the
// router's advertised address during the join.
class ConnectivityTestServer {
 public:
  ConnectivityTestServer(int port, std::string service_id, std::string node_id)
      : port_(port),
        server_(std::make_unique<platform::http::Server>(
            Options(port), [service_id = std::move(service_id), node_id = std::move(node_id)](
                               platform::http::ResponseWriter& w, platform::http::Request& r) {
              Handle(w, r, service_id, node_id);
            })) {}

  zv::Status Start(const zv::Context& ctx) {
    if (auto st = server_->Listen(); !st) return st;
    logf(ctx, Level::kDebug, "Cluster join: Connectivity test server listening on port: %d", port_);
    if (auto st = server_->Start(); !st) {
      logf(ctx, Level::kError, "Cluster join: Connectivity test server failed: %v", st.error());
      return st;
    }
    return zv::Ok();
  }

  void Stop(const zv::Context& ctx, std::chrono::milliseconds grace) {
    logf(ctx, Level::kDebug, "Cluster join: Stopping connectivity test server");
    if (auto st = server_->Stop(grace); !st) {
      logf(ctx, Level::kError, "Cluster join: Failed closing connectivity test server: %v", st.error());
    }
    logf(ctx, Level::kDebug, "Cluster join: Connectivity test server stopped");
  }

 private:
  static platform::http::ServerOptions Options(int port) {
    platform::http::ServerOptions o;
    o.addresses = {":" + std::to_string(port)};
    o.io_threads = 1;
    o.worker_threads = 4;
    return o;
  }

  static void Handle(platform::http::ResponseWriter& w, platform::http::Request& r, const std::string& service_id,
                     const std::string& node_id) {
    w.Headers().Set("X-Zorvik-Service-Id", service_id);
    w.Headers().Set("X-Zorvik-Node-Id", node_id);
    const std::string path = r.Path();
    const zv::Context ctx = zv::Context::Background();
    if (path == kPingPath) {
      logf(ctx, Level::kDebug, "Received service registry connectivity test request");
      w.WriteHeader(200);
      if (auto st = w.Write("OK"); !st) {
        logf(ctx, Level::kError, "Failed writing response for connectivity test: %v", st.error());
      }
      return;
    }
    logf(ctx, Level::kDebug, "Received request during service registry connectivity test mode: %s", path);
    if (path.find("com.zorvik.") != std::string::npos) {
      // A platform gRPC call must not mistake this listener for the router:
      // drop the connection without an answer.
      if (auto conn = w.Hijack()) (*conn)->Close();
      return;
    }
    w.WriteHeader(503);
  }

  int port_;
  std::unique_ptr<platform::http::Server> server_;
};

class JoinExecutor final : public Executor, public std::enable_shared_from_this<JoinExecutor> {
 public:
  JoinExecutor(const utils::configmodel::Config& config, JoinKeyGetter get_join_key,
               utils::nodeinfo::HolderPtr node_info, std::shared_ptr<httpclient::Holder> http,
               ExecutorOptions options)
      : access_url_(config.Router.ServiceRegistry.Url),
        insecure_(config.Router.ServiceRegistry.Insecure),
        get_join_key_(std::move(get_join_key)),
        service_id_(node_info->GetServiceId().GetFormatName()),
        node_id_(node_info->NodeId()),
        router_ip_(config.Shared.Node.Ip),
        external_port_(static_cast<int>(config.Router.Entrypoints.ExternalPort)),
        advertised_port_(config.ResolveExternalPort()),
        advertised_tls_(config.Shared.Node.TlsEnabled),
        join_timeout_(std::chrono::seconds(config.Shared.Security.BootstrapKeysReadTimeoutSecs)),
        request_timeout_(config.Router.ServiceRegistry.RequestTimeout),
        skip_connectivity_test_(config.Router.ServiceRegistry.SkipJoinConnectivityTest),
        http_(std::move(http)),
        options_(std::move(options)) {
    if (!options_.clock) options_.clock = NowSeconds;
  }

  zv::Result<Response> Execute(const zv::Context& ctx) override {
    auto key = get_join_key_();
    if (!key) return std::unexpected(key.error());
    join_key_ = *key;

    logf(ctx, Level::kTrace, "Generating router TLS key pair");
    auto pair = platform::jws::GenerateRsaKey(options_.rsa_bits);
    if (!pair) utils::log::Fatalfc(ctx, "Failed generating TLS private key: %v", pair.error());
    auto priv = pair->PrivateKeyDer();
    if (!priv) utils::log::Fatalfc(ctx, "Failed generating TLS private key: %v", priv.error());
    auto pub = pair->PublicKeyDer();
    if (!pub) utils::log::Fatalfc(ctx, "Failed generating TLS public key: %v", pub.error());
    private_key_ = *priv;
    public_key_ = *pub;
    logf(ctx, Level::kTrace, "Successfully generated router TLS key pair");

    auto [join_ctx, cancel] = zv::WithTimeout(ctx, std::chrono::duration_cast<zv::Context::Clock::duration>(join_timeout_));
    if (auto st = Ping(join_ctx); !st) {
      cancel();
      return std::unexpected(st.error());
    }
    std::unique_ptr<ConnectivityTestServer> listener;
    if (!skip_connectivity_test_) {
      listener = std::make_unique<ConnectivityTestServer>(external_port_, service_id_, node_id_);
      if (auto st = listener->Start(ctx); !st) {
        cancel();
        return std::unexpected(st.error());
      }
    }
    auto result = Rejoin(join_ctx);
    if (listener) listener->Stop(ctx, std::chrono::seconds(5));
    cancel();
    return result;
  }

  zv::Result<Response> Rejoin(const zv::Context& ctx) override {
    logf(ctx, Level::kInfo, "Cluster join: Trying to rejoin the cluster");
    auto claims = JoinWithRetries(ctx);
    if (!claims) return std::unexpected(claims.error());
    Response out;
    out.AdminToken = TextMember(*claims, "token");
    auto tls = claims->find("tls_enabled");
    out.Tls.Enabled = tls != claims->end() && tls->is_boolean() && tls->get<bool>();
    out.Tls.TlsMinimalVersion = TextMember(*claims, "tls_minimal_version");
    out.Tls.ServerPrivateKey = private_key_;
    for (auto [name, field] : {std::pair{"root_cert", &out.Tls.RootCA}, std::pair{"signed_cert", &out.Tls.ServerCert}}) {
      auto der = platform::jws::Base64StdDecode(TextMember(*claims, name));
      if (!der) {
        return std::unexpected(zv::Errorf("Cluster join: Failed joining the cluster; Error: %s",
                                          zv::Errorf("Failed parsing join response: %v", der.error())));
      }
      *field = std::move(*der);
    }
    return out;
  }

 private:
  platform::http::ClientRequest NewRequest(std::string method, std::string path, std::string body = "") const {
    platform::http::ClientRequest req;
    req.method = std::move(method);
    req.url = access_url_ + path;
    req.body = std::move(body);
    return req;
  }

  zv::Result<platform::http::ClientResponse> Send(const zv::Context& ctx, platform::http::ClientRequest req) const {
    return insecure_ ? http_->DoInsecure(ctx, std::move(req)) : http_->Do(ctx, std::move(req));
  }

  zv::Context::Clock::duration RequestTimeout() const {
    return std::chrono::duration_cast<zv::Context::Clock::duration>(request_timeout_);
  }

  zv::Status Ping(const zv::Context& ctx) {
    logf(ctx, Level::kDebug, "Cluster join: Pinging service registry on '%s'", access_url_);
    auto count = std::make_shared<std::atomic<int>>(0);
    auto attempt = [self = shared_from_this(), this, count](const zv::Context& c) -> zv::Result<bool> {
      const int n = ++*count;
      auto [req_ctx, cancel] = zv::WithTimeout(c, RequestTimeout());
      const zv::Context traced = utils::tracing::StartTraceContext(req_ctx, "Ping Request");
      auto resp = Send(traced, NewRequest("GET", "/api/v1/system/ping"));
      cancel();
      std::optional<zv::Error> err;
      if (!resp) {
        err = resp.error();
      } else if (resp->status != 200) {
        err = ErrorFromBody(c, resp->status, resp->body);
      }
      if (!err) return true;
      logf(c, n % 5 == 0 ? Level::kInfo : Level::kDebug,
           "Cluster join: Retry %d: Service registry ping failed, will retry. Error: %v", n, *err);
      return std::unexpected(*err);
    };
    auto result = commons::utils::jobutil::RetryWithContext(ctx, utils::log::CommonLogger(),
                                                            "Execute service registry ping", options_.ping_retry_wait,
                                                            attempt);
    if (!result) return zv::Fail(zv::Errorf("Cluster join: Service registry ping failed; %s", result.error()));
    logf(ctx, Level::kDebug, "Cluster join: Successfully pinged service registry");
    return zv::Ok();
  }

  zv::Result<json> JoinWithRetries(const zv::Context& ctx) {
    logf(ctx, Level::kDebug, "Cluster join: Executing join on '%s'", access_url_);
    struct Outcome {
      std::mutex mu;
      std::optional<zv::Result<json>> last;
    };
    auto outcome = std::make_shared<Outcome>();
    auto attempt = [self = shared_from_this(), this, outcome](const zv::Context& c) -> zv::Result<bool> {
      auto claims = JoinOnce(c);
      {
        // An attempt cut short by the end of the join says less than the
        // answer before it: the last conflict is what gets reported.
        std::lock_guard lock(outcome->mu);
        if (claims || !c.Done() || !outcome->last) outcome->last = claims;
      }
      if (claims) return true;
      const auto* body = claims.error().As<AccessErrorResponse>();
      if (body != nullptr && body->StatusCode() == 409) {
        logf(c, Level::kWarn, "Cluster join: Error during cluster join: %s; Retrying...", claims.error().Text());
        return std::unexpected(zv::Errorf("this error triggers a retry: %w", claims.error()));
      }
      return std::unexpected(commons::utils::jobutil::NonRetryable(claims.error()));
    };
    auto routine = commons::utils::jobutil::RetryWithContext(
        ctx, utils::log::CommonLogger(), "Execute service registry join", options_.join_retry_wait, attempt);
    std::optional<zv::Result<json>> last;
    {
      std::lock_guard lock(outcome->mu);
      last = outcome->last;
    }
    if (!last) last = std::unexpected(routine ? zv::Error("no join attempt finished") : routine.error());
    if (!*last) {
      return std::unexpected(zv::Errorf("Cluster join: Failed joining the cluster; Error: %s", last->error()));
    }
    logf(ctx, Level::kInfo, "Cluster join: Successfully joined the cluster");
    return std::move(**last);
  }

  zv::Result<json> JoinOnce(const zv::Context& ctx) const {
    auto signing_key = accessclient::utils::joinkey::GetSigningKey(join_key_);
    if (!signing_key) return std::unexpected(signing_key.error());
    auto kid = accessclient::utils::joinkey::GetKeyId(join_key_);
    if (!kid) return std::unexpected(kid.error());
    auto key = platform::jws::Key::Hmac(*signing_key);
    if (!key) return std::unexpected(key.error());

    const std::int64_t now = options_.clock();
    json claims;
    // "exp" and "jti" bound a captured token's use; the service sees the rest
    // as before.
    claims["exp"] = now + options_.token_lifetime.count();
    claims["jti"] = RandomId();
    claims["iat"] = now;
    claims["service_id"] = service_id_;
    claims["node_id"] = node_id_;
    claims["node_ip"] = router_ip_;
    claims["check_url"] = skip_connectivity_test_ ? std::string() : CheckUrl(advertised_tls_, router_ip_, advertised_port_);
    claims["public_key"] = platform::jws::Base64StdEncode(public_key_);
    json header;
    header["alg"] = "HS256";
    header["kid"] = *kid;
    header["typ"] = "JWT";
    auto token = platform::jws::Sign(header, claims, *key);
    if (!token) return std::unexpected(token.error());

    auto [req_ctx, cancel] = zv::WithTimeout(ctx, RequestTimeout());
    const zv::Context traced = utils::tracing::StartTraceContext(req_ctx, "Join Access Request");
    auto resp = Send(traced, NewRequest("POST", "/api/v1/registry/join/router", *token));
    cancel();
    if (!resp) {
      return std::unexpected(
          zv::Errorf("Error while trying to connect to service registry at address '%s': %s", access_url_, resp.error()));
    }
    if (resp->status != 200) return std::unexpected(ErrorFromBody(ctx, resp->status, resp->body));
    return CheckAnswer(ctx, resp->body, join_key_, options_.clock());
  }

  const std::string access_url_;
  const bool insecure_;
  const JoinKeyGetter get_join_key_;
  const std::string service_id_;
  const std::string node_id_;
  const std::string router_ip_;
  const int external_port_;
  const std::int64_t advertised_port_;
  const bool advertised_tls_;
  const std::chrono::nanoseconds join_timeout_;
  const std::chrono::nanoseconds request_timeout_;
  const bool skip_connectivity_test_;
  const std::shared_ptr<httpclient::Holder> http_;
  ExecutorOptions options_;
  // Set by Execute before any rejoin can run.
  std::string private_key_;
  std::string public_key_;
  std::string join_key_;
};

mode_t CreationMask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

zv::Status WritePem(const zv::Context& ctx, const std::string& path, std::string_view type, std::string_view der,
                    mode_t mode) {
  return utils::fileutils::AtomicWriteFile(ctx, path, platform::jws::PemEncode(type, der), mode);
}

mode_t CertificateMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  return 0744 & ~CreationMask();
}

}  // namespace

std::string AccessErrorResponse::Text() const {
  if (errors_.empty()) return zv::format::Sprintf("Error response from service registry with no message, status code: %d", status_);
  std::string out = zv::format::Sprintf("Error response from service registry, status code: %d", status_);
  if (!errors_.front().Message.empty()) out += "; message: " + errors_.front().Message;
  if (!errors_.front().Detail.empty()) out += "; detail: " + errors_.front().Detail;
  return out;
}

zv::Error ErrorFromBody(const zv::Context& ctx, int status, std::string_view body) {
  logf(ctx, Level::kTrace, "Cluster join: Raw error from service registry: status code: %d; body: %s", status, body);
  if (status == 502) {
    return zv::Error(
        "Error while trying to connect to service registry (Bad Gateway). Please review router request log on target "
        "for additional information");
  }
  auto unparsed = [&] {
    return zv::Errorf("Could not parse error from service registry, status code: %d, raw body: %s", status, body);
  };
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !(doc.is_null() || doc.is_object())) return unparsed();
  std::vector<AccessError> errors;
  if (doc.is_object()) {
    auto list = doc.find("errors");
    if (list != doc.end() && !list->is_null()) {
      if (!list->is_array()) return unparsed();
      for (const auto& e : *list) {
        if (e.is_null()) {
          errors.emplace_back();
          continue;
        }
        if (!e.is_object()) return unparsed();
        AccessError one;
        for (auto [name, field] : {std::pair{"code", &one.Code}, std::pair{"message", &one.Message},
                                   std::pair{"detail", &one.Detail}}) {
          auto it = e.find(name);
          if (it == e.end() || it->is_null()) continue;
          if (!it->is_string()) return unparsed();
          *field = it->get<std::string>();
        }
        errors.push_back(std::move(one));
      }
    }
  }
  auto detail = std::make_shared<AccessErrorResponse>(std::move(errors), status);
  return zv::Error(detail->Text()).WithDetail(detail);
}

std::string CheckUrl(bool tls, std::string_view ip, std::int64_t port) {
  return zv::format::Sprintf("%s://%s/router/api/v1/system/ping", tls ? "https" : "http",
                             platform::http::JoinHostPort(ip, port));
}

zv::Result<json> CheckAnswer(const zv::Context& ctx, std::string_view token, std::string_view join_key_hex,
                             std::int64_t now) {
  auto fail = [](const zv::Error& why) { return std::unexpected(zv::Errorf("Failed parsing join response: %v", why)); };
  auto parsed = platform::jws::Parse(token);
  if (!parsed) return fail(parsed.error());
  const auto alg = parsed->header.find("alg");
  if (alg == parsed->header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return fail(zv::Errorf("unexpected signing method: %v",
                           alg != parsed->header.end() && alg->is_string() ? alg->get<std::string>() : "<nil>"));
  }
  if (auto st = CheckTimes(parsed->claims, now); !st) return fail(st.error());
  auto expected_kid = accessclient::utils::joinkey::GetKeyId(join_key_hex);
  if (!expected_kid) return fail(expected_kid.error());
  const auto kid = parsed->header.find("kid");
  if (kid == parsed->header.end() || !kid->is_string() || kid->get<std::string>() != *expected_kid) {
    logf(ctx, Level::kWarn, "kid mismatch during join response verification; got: %s, expected: %s",
         kid != parsed->header.end() ? kid->dump() : std::string("<nil>"), *expected_kid);
  }
  auto verified = accessclient::utils::jointoken::VerifyJoinToken(token, join_key_hex);
  if (!verified) return fail(verified.error());
  return std::move(verified->claims);
}

zv::Status WriteTlsFiles(const zv::Context& ctx, const utils::home::AppHome& home, const ResponseTls& tls) {
  const std::string root = home.RootCertFile();
  if (auto st = WritePem(ctx, root, "CERTIFICATE", tls.RootCA, CertificateMode(root)); !st) {
    return zv::Fail(zv::Errorf("Failed writing root CA: %v", st.error()));
  }
  const std::string cert = home.ServerCertFile();
  if (auto st = WritePem(ctx, cert, "CERTIFICATE", tls.ServerCert, CertificateMode(cert)); !st) {
    return zv::Fail(zv::Errorf("Failed writing server certificate: %v", st.error()));
  }
  // The private key is never readable by others, whatever an older file allowed.
  if (auto st = WritePem(ctx, home.ServerKeyFile(), "RSA PRIVATE KEY", tls.ServerPrivateKey, 0600); !st) {
    return zv::Fail(zv::Errorf("Failed writing service key: %v", st.error()));
  }
  return zv::Ok();
}

std::shared_ptr<Executor> NewExecutor(const utils::configmodel::Config& config, JoinKeyGetter get_join_key,
                                      utils::nodeinfo::HolderPtr node_info,
                                      std::shared_ptr<httpclient::Holder> http, ExecutorOptions options) {
  return std::make_shared<JoinExecutor>(config, std::move(get_join_key), std::move(node_info), std::move(http),
                                        std::move(options));
}

}  // namespace zv::router::client::access::join
