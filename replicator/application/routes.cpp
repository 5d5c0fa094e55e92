// The route table: exact paths for any method, the tracker prefix, 404
// otherwise; the shell's own handlers and the administrator token check.
#include <cstdint>
#include <map>
#include <optional>

#include "p2p/common/util/rest.h"
#include "replicator/application/application.h"
#include "replicator/log/log.h"

namespace zv::replicator::application {
namespace {

namespace http = zv::platform::http;

using Method = void (server::Server::*)(http::ResponseWriter&, http::Request&) const;

// The transfer routes with the most body each takes; the server reads no
// more than that before the handler runs.
struct TransferRoute {
  const char* path;
  Method method;
  std::uint64_t max_body;
};
constexpr std::uint64_t kBulkBody = server::kMaxBulkBytes + server::kMaxMetaBytes;
const TransferRoute kTransferRoutes[] = {
    {"/api/v1/blobinfo/new", &server::Server::OnCalcBlobInfo, server::kMaxBlobInfoRequestBytes},
    {"/api/v1/replicate", &server::Server::OnReplicate, server::kMaxTransferJsonBytes},
    {"/api/v1/bulk/upload/blob", &server::Server::OnBulkPartUpload, kBulkBody},
    {"/api/v2/bulk/upload/blob", &server::Server::OnBulkPartUploadV2, kBulkBody},
    {"/api/v1/upload/blob", &server::Server::OnBlobUpload, server::kMaxTransferJsonBytes},
    {"/api/v1/existing/parts", &server::Server::OnExistingParts, server::kMaxBlobInfoRequestBytes},
};
// Every other route (ping, the P2P configuration, the tracker) takes small
// JSON bodies at most.
constexpr std::uint64_t kOtherBody = 1 << 20;

void NotFound(http::ResponseWriter& w) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

void Ping(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(200);
  (void)w.Write("OK");
}

void SendError(http::ResponseWriter& w, const http::Request& r, const zv::Error& cause) {
  auto logger = log::Get();
  const std::string message = "Token authentication failed for request for " + r.Target() + " from " +
                              r.RemoteAddr() + ": " + cause.Text();
  logger->Warn(message);
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  auto body = p2p::common::rest::GetErrorResponseBytes(403, message);
  if (!body) {
    logger->Warnf("Failed to encode error response for sending %s to %s: %v", r.Target(), r.RemoteAddr(),
                  body.error().Text());
    return;
  }
  if (auto st = w.Write(*body); !st) {
    logger->Warnf("Failed to send error response %s to %s: %v", r.Target(), r.RemoteAddr(), st.error().Text());
  }
}

// Bearer token of the request, then an administrator check.
http::Handler AssertTokenFunc(std::shared_ptr<const TokenService> tokens, zv::Context ctx, http::Handler next) {
  return [tokens = std::move(tokens), ctx = std::move(ctx), next = std::move(next)](http::ResponseWriter& w,
                                                                                     http::Request& r) {
    log::Get()->Infof("Received request for %s from %s", r.Target(), r.RemoteAddr());
    auto token = utils::FromRequest(r);
    if (!token) return SendError(w, r, token.error());
    if (auto st = tokens->AssertToken(ctx, *token); !st) return SendError(w, r, st.error());
    next(w, r);
  };
}

http::Handler OnP2pConfig(std::shared_ptr<const config::ReplicatorInternalConfig> cfg) {
  return [cfg = std::move(cfg)](http::ResponseWriter& w, http::Request& r) {
    const std::string body = cfg->IsP2pTrackerEnabled() ? R"({"enabled":true})" : R"({"enabled":false})";
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    if (auto st = w.Write(body); !st) {
      log::Get()->Warnf("Could not write P2P config response %s for %s", body, r.Host());
    }
  };
}

}  // namespace

void TrackerHandlerWrapper::SetHandler(http::Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void TrackerHandlerWrapper::HandleRequest(http::ResponseWriter& w, http::Request& r) const {
  http::Handler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (!handler) return NotFound(w);
  handler(w, r);
}

http::Handler NewReplicatorHttpHandler(RouteDeps deps) {
  auto bind = [srv = deps.server](Method m) -> http::Handler {
    return [srv, m](http::ResponseWriter& w, http::Request& r) { ((*srv).*m)(w, r); };
  };
  auto exact = std::make_shared<std::map<std::string, http::Handler, std::less<>>>();
  for (const auto& route : kTransferRoutes) (*exact)[route.path] = deps.transfer_filter(bind(route.method));
  (*exact)["/api/v1/ping"] = Ping;
  (*exact)["/api/v3/p2p/configuration"] = AssertTokenFunc(deps.tokens, deps.ctx, OnP2pConfig(deps.config));
  return [exact, tracker = deps.tracker](http::ResponseWriter& w, http::Request& r) {
    // Matched on the path as received: an escaped or dotted variant of a
    // route is no route.
    const std::string& path = r.RawPath();
    if (auto it = exact->find(path); it != exact->end()) return it->second(w, r);
    if (path.starts_with(kTrackerPrefix)) return tracker->HandleRequest(w, r);
    NotFound(w);
  };
}

http::BodyGate NewReplicatorBodyGate(RouteDeps deps) {
  auto limits = std::make_shared<std::map<std::string, std::uint64_t, std::less<>>>();
  for (const auto& route : kTransferRoutes) (*limits)[route.path] = route.max_body;
  // The transfer token depends on the head alone: it is checked before a
  // byte of the body is taken in, and again (from the cache) by the route.
  auto token = http::GateByMiddleware(
      [filter = std::move(deps.transfer_filter)](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
        filter([&next](http::ResponseWriter& w2, http::Request& r2) { next(w2, r2); })(w, r);
      });
  return [limits, token = std::move(token)](http::ResponseWriter& w, http::Request& r) -> std::optional<std::uint64_t> {
    auto it = limits->find(r.RawPath());
    if (it == limits->end()) return kOtherBody;
    if (!token(w, r)) return std::nullopt;
    return it->second;
  };
}

}  // namespace zv::replicator::application
