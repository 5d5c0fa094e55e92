// Service id, registration with the repository server, router join and the
// administrator token check.
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/service/bootstrap.h"
#include "api/protoutil/goformat.h"
#include "commons/log/logger.h"
#include "accessclient/utils/serviceid/serviceid.h"
#include "p2p/common/auth/access_wrapper.h"
#include "platform/http/url.h"
#include "platform/io/io.h"
#include "platform/strings/strings.h"
#include "replicator/application/application.h"
#include "replicator/log/adapter.h"
#include "replicator/log/log.h"

namespace zv::replicator::application {
namespace io = zv::platform::io;

namespace {

namespace registry = api::router::registry;

constexpr std::size_t kMaxAnswerBytes = 1 << 20;
constexpr std::chrono::seconds kJoinKeyPoll{2};

// Sleeps unless `stop` has ended; true when the caller may go on.
bool Pause(const utils::Sleeper& sleep, std::chrono::seconds d, const zv::Context& stop) {
  if (stop.Done()) return false;
  sleep(d);
  return !stop.Done();
}

std::string BodyText(services::Response& resp, std::size_t limit, std::optional<zv::Error>* err = nullptr) {
  if (!resp.body) return {};
  auto text = io::ReadAll(*resp.body, limit);
  (void)resp.body->Close();
  if (!text) {
    if (err) *err = text.error();
    return {};
  }
  return std::move(*text);
}

std::map<std::string, std::string> BearerHeader(const config::DtxConfig& dtx) {
  return {{"Authorization", "Bearer " + dtx.GetAccessToken()}};
}

}  // namespace

std::chrono::seconds RetryDelay(int attempt) {
  return std::chrono::seconds(std::min<long long>(2LL * std::max(attempt, 0), 60));
}

zv::Result<std::string> JoinBaseUrl(std::string_view base, std::string_view path) {
  std::string_view rest = base;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return zv::Fail(zv::Error("not an http(s) URL"));
  }
  if (rest.empty() || rest.front() == '/' || rest.find_first_of(" \t\r\n?#") != std::string_view::npos) {
    return zv::Fail(zv::Error("no host in the URL"));
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

zv::Result<std::string> FetchServiceId(const services::HttpClient& client, config::DtxConfig& dtx,
                                       const utils::Sleeper& sleep, const zv::Context& stop) {
  auto logger = log::Get();
  auto url = JoinBaseUrl(dtx.GetBaseUrl(), "api/system/service_id");
  if (!url) log::Fatal("Invalid Depotrix base url");
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && !Pause(sleep, RetryDelay(attempt - 1), stop)) return zv::Fail(zv::ContextCanceled());
    auto resp = client.DoRequest("GET", *url, nullptr, BearerHeader(dtx), 0, kCallTimeout);
    if (!resp) {
      logger->Error("Error retrieving service id from Depotrix ", resp.error().Text());
      continue;
    }
    if (resp->status != 200) {
      std::string body = BodyText(*resp, 100);
      logger->Warnf("Received response from %s with code %s and body %s", *url,
                    std::to_string(resp->status) + " " + std::string(platform::http::StatusText(resp->status)),
                    body.substr(0, 100));
      continue;
    }
    std::optional<zv::Error> read_err;
    std::string raw = BodyText(*resp, kMaxAnswerBytes, &read_err);
    if (read_err) {
      logger->Error("Error retrieving service id from Depotrix ", read_err->Text());
      continue;
    }
    // Stray white space (a trailing line feed) is not part of the id; an
    // answer without "@" names no instance and is asked again.
    const std::string body(platform::strings::TrimSpace(raw));
    logger->Info("Depotrix service id:", body);
    const auto at = body.find('@');
    if ((!body.starts_with("zvdp@") && body.size() > 100) || at == std::string::npos) {
      logger->Info("Invalid Depotrix service id:", body);
      continue;
    }
    return "zvrp@" + body.substr(at + 1);
  }
}

std::string ProxyUrl(const Proxy& proxy) {
  if (proxy.host.empty() || proxy.port == 0) return "";
  const std::string host_port = platform::http::JoinHostPort(proxy.host, proxy.port);
  if (!proxy.username.empty() && !proxy.password.empty()) {
    return "http://" + platform::http::UserinfoEscape(proxy.username) + ":" +
           platform::http::UserinfoEscape(proxy.password) + "@" + host_port;
  }
  return "http://" + host_port;
}

zv::Result<Proxy> ParseRegistrationResponse(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return zv::Fail(zv::Error("not a JSON object"));
  Proxy p;
  auto it = j.find("defaultProxy");
  if (it == j.end() || it->is_null()) return p;
  if (!it->is_object()) return zv::Fail(zv::Error("defaultProxy is not an object"));
  auto text = [&](const char* key, std::string& out) -> bool {
    auto m = it->find(key);
    if (m == it->end() || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
  };
  if (!text("host", p.host) || !text("username", p.username) || !text("password", p.password)) {
    return zv::Fail(zv::Error("defaultProxy member of the wrong type"));
  }
  if (auto m = it->find("port"); m != it->end() && !m->is_null()) {
    if (!m->is_number_integer() || m->get<long long>() < 0 || m->get<long long>() > 65535) {
      return zv::Fail(zv::Error("defaultProxy port is not a port"));
    }
    p.port = m->get<long long>();
  }
  return p;
}

std::string RegistrationBody(const config::ReplicatorInternalConfig& cfg, std::string_view version) {
  nlohmann::ordered_json j;
  j["internalBaseUrl"] = cfg.GetInternalURL();
  j["externalBaseUrl"] = cfg.GetExternalURL();
  j["version"] = std::string(version);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool RegisterReplicator(const config::AppConfig& cfg, const services::HttpClient& client, std::string_view version,
                        const utils::Sleeper& sleep, const zv::Context& stop) {
  auto logger = log::Get();
  auto dtx = cfg.GetDtxConfig();
  auto internal = cfg.GetReplicatorInternalConfig();
  auto url = JoinBaseUrl(dtx->GetBaseUrl(), "api/replicator/register");
  if (!url) log::Fatal("Invalid Depotrix base url");
  std::string answer;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && !Pause(sleep, RetryDelay(attempt - 1), stop)) return false;
    const std::string body = RegistrationBody(*internal, version);
    logger->Info("Initializing Replicator registration");
    logger->Info("url: ", *url);
    auto headers = BearerHeader(*dtx);
    headers["Content-Type"] = "application/json";
    auto resp = client.DoRequest(
        "POST", *url, [body] { return zv::Result<std::unique_ptr<io::ReadCloser>>(io::StringReader(body)); }, headers,
        0, kCallTimeout);
    if (!resp) {
      logger->Error("something went wrong during registration. Retrying...");
      continue;
    }
    const int status = resp->status;
    if (status == 200) {
      std::optional<zv::Error> read_err;
      answer = BodyText(*resp, kMaxAnswerBytes, &read_err);
      if (read_err) log::Fatal("Failed to read registration response");
      break;
    }
    std::optional<zv::Error> read_err;
    const std::string text = BodyText(*resp, 4096, &read_err);
    if (status == 503) {
      logger->Warn("Depotrix is unavailable. Retrying...");
    } else if (status == 403) {
      logger->Warn("Replicator registration request was forbidden. Retrying...");
    } else if (status == 401) {
      // A serving replicator stays up: the repository server may hand out a
      // new token in the connection file.
      logger->Error("replicator token is unauthorized or invalid. Reloading the connection file and retrying...");
      if (auto st = dtx->Reload(); !st) logger->Error("Could not reload the connection file: ", st.error().Text());
    } else {
      logger->Errorf("failed to register with status code: %v ", status);
      if (read_err) {
        logger->Error("Failed to read registration response");
      } else {
        logger->Error(text);
      }
    }
  }
  auto proxy = ParseRegistrationResponse(answer);
  if (!proxy) log::Fatalf("registration response can't be read from: %v", proxy.error().Text());
  const std::string proxy_url = ProxyUrl(*proxy);
  if (!proxy_url.empty()) {
    logger->Infof("replicator is using proxy server: %s",
                  "http://" + platform::http::JoinHostPort(proxy->host, proxy->port));
    if (!proxy->username.empty() && !proxy->password.empty()) {
      logger->Info("basic authentication will be used against proxy server");
    } else {
      logger->Info("proxy configured with no authentication");
    }
    services::InitExternalClient(true, true, proxy_url);
  } else {
    logger->Info("proxy configuration not detected. using direct http");
    services::InitExternalClient(true, false, "");
  }
  logger->Info("replicator registered successfully.");
  return true;
}

registry::RegisterServiceRequest NewRouterRegistration(const config::ReplicatorInternalConfig& cfg,
                                                       const std::string& node_id) {
  registry::RegisterServiceRequest req;
  req.set_service_id(cfg.GetServiceId());
  req.set_node_id(node_id);
  auto* http1 = req.add_endpoints();
  http1->set_port(cfg.GetInternalPort());
  http1->set_protocol(registry::HTTP1);
  auto* rest = http1->add_paths();
  rest->set_match("/replicator/(.*)");
  rest->set_replace("/$1");
  auto* http2 = req.add_endpoints();
  http2->set_port(cfg.GetP2pTrackerInternalPort());
  http2->set_protocol(registry::HTTP2);
  http2->add_paths()->set_match("com.zorvik.p2p.*");
  req.mutable_health_check_endpoint()->set_port(cfg.GetInternalPort());
  req.mutable_health_check_endpoint()->set_path("/api/v1/ping");
  return req;
}

namespace {

// The port of an http(s) URL's host, which must be given.
zv::Result<int> UrlPort(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return zv::Fail(zv::Error("missing scheme in URL"));
  std::string_view host = url.substr(scheme_end + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.empty()) return zv::Fail(zv::Error("missing host in URL"));
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.back() == ']') return zv::Fail(zv::Error("no port in URL"));
  std::string_view digits = host.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) {
    return zv::Fail(zv::Error("strconv.Atoi: parsing \"" + std::string(digits) + "\": invalid syntax"));
  }
  return port;
}

}  // namespace

void ClientWrapper::InitAccessClientWithRouter(const config::AppConfig& cfg, const utils::Sleeper& sleep,
                                               const zv::Context& stop) {
  auto internal = cfg.GetReplicatorInternalConfig();
  const std::string router_url = internal->GetRouterUrl();
  if (router_url.empty()) return;
  auto logger = log::Get();
  logger->Info("Registering to router");
  auto port = UrlPort(router_url);
  if (!port) log::Fatalf("Failed to parse router port %s", port.error().Text());
  std::string join_key;
  for (;;) {
    join_key = internal->GetJoinKey();
    if (!join_key.empty()) break;
    logger->Info("Waiting for Join Key");
    if (!Pause(sleep, kJoinKeyPoll, stop)) return;
  }
  logger->Info("Got join key");
  accessclient::clientbase::SetLogger(log::NewAccessClientLogAdapter());
  auto request = NewRouterRegistration(*internal, cfg.GetDtxConfig()->GetNodeId());
  logger->Infof("initializing Access client via Router with service info: %+v", api::protoutil::GoFormat(request, true));
  auto bootstrap_logger = accessclient::utils::logger::NewBootstrapLogger(
      [logger](const std::string& line) { logger->Info(line); }, nullptr);
  auto bootstrap = accessclient::service::NewAccessClientBootstrapWithTrace(
      *port, std::move(request), std::move(join_key), bootstrap_logger,
      accessclient::models::DefaultTraceIdSupplier(), std::nullopt);
  auto client = bootstrap->InitClient(stop);
  if (!client) {
    if (stop.Done()) return;  // told to stop during the join
    log::Fatalf("failed initializing Access client: %+v", client.error().Text());
  }
  client_ = *client;
}

zv::Status ClientWrapper::UnregisterFromRouter(const config::AppConfig& cfg) const {
  if (!client_) return zv::Ok();
  auto router = client_->GetRouterService();
  if (!router) return zv::Ok();
  registry::UnregisterServiceRequest req;
  req.set_service_id(cfg.GetReplicatorInternalConfig()->GetServiceId());
  req.set_node_id(cfg.GetDtxConfig()->GetNodeId());
  // Bounded: a router that went away must not hold up the stop.
  auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), std::chrono::seconds(30));
  auto st = router->UnregisterService(ctx, req);
  cancel();
  return st;
}

namespace {

class AdminTokenService final : public TokenService {
 public:
  AdminTokenService(accessclient::models::ServiceId id,
                    std::shared_ptr<p2p::common::accesswrapper::TokenServiceWrapper> tokens)
      : id_(std::move(id)), tokens_(std::move(tokens)) {}

  zv::Status AssertToken(const zv::Context& ctx, const std::string& token) const override {
    if (!tokens_) return zv::Fail(zv::Error("token verification failed: no access client (the router is disabled)"));
    auto result = tokens_->VerifyToken(ctx, token, id_);
    if (!result) return zv::Fail(zv::Error("token verification failed: " + result.error().Text()));
    if (result->VerificationError) {
      return zv::Fail(zv::Error("token verification error: " + result->VerificationError->Text()));
    }
    auto admin = tokens_->IsAdminToken(ctx, *result);
    if (!admin) return zv::Fail(admin.error());
    if (!*admin) return zv::Fail(zv::Error("user is not admin"));
    return zv::Ok();
  }

 private:
  const accessclient::models::ServiceId id_;
  const std::shared_ptr<p2p::common::accesswrapper::TokenServiceWrapper> tokens_;
};

}  // namespace

std::shared_ptr<TokenService> GetTokenService(const config::ReplicatorInternalConfig& cfg,
                                              std::shared_ptr<p2p::common::accesswrapper::TokenServiceWrapper> tokens) {
  auto id = accessclient::utils::serviceid::Parse(cfg.GetServiceId());
  if (!id) {
    const std::string line = "Failed to parse from config valid service id: " + id.error().Text();
    log::Get()->Panic(line);
    throw commons::log::Panic(line);  // a logger that only records returns
  }
  return std::make_shared<AdminTokenService>(*id, std::move(tokens));
}

}  // namespace zv::replicator::application
