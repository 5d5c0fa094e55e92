// The peer's HTTP front end for package clients: the download route
// "/api/v1/peer/download/*filename" (a GET becomes a peer-to-peer download,
// everything else goes to the repository server), the streamed reverse
// proxy to the repository server, and the small address helpers.
//
// Handlers are built once and shared by every request thread; they hold
// nothing that changes after construction. Work a handler starts (a
// download) does not end when its client goes away: other clients of the
// same file may be waiting for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/log/logger.h"
#include "p2p/client/global/config/config.h"
#include "p2p/client/peer/download/send/send.h"
#include "p2p/client/service/key_service.h"
#include "p2p/common/auth/depotrix.h"
#include "platform/core/result.h"
#include "platform/http/client/client.h"
#include "platform/http/server/handler.h"

namespace zv::p2p::client::handler::proxy {

namespace http = zv::platform::http;

// `prefix` without one trailing "/", "/", `suffix` without one leading "/".
std::string Join(std::string_view prefix, std::string_view suffix);
// `address` when it begins with "http", else "http://" + `address`.
std::string AppendHttp(std::string_view address);
// The status of an answer for a handler's outcome: 200 for none, 400, 401,
// 404 for the p2p error kinds, 500 for any other error.
int MountResponseStatus(const std::optional<zv::Error>& err);

// Forwards one request to a URL and streams the answer back: hop-by-hop
// headers dropped both ways, the client's address appended to
// "X-Forwarded-For", 502 with no body when the target cannot be reached.
class ReverseProxy {
 public:
  virtual ~ReverseProxy() = default;
  virtual void ProxyRequest(http::ResponseWriter& w, http::Request& r, const std::string& target_url) = 0;
};
// Proxies from HTTP_PROXY / HTTPS_PROXY / NO_PROXY, the system's CAs.
std::shared_ptr<ReverseProxy> NewReverseProxy(std::shared_ptr<commons::log::Logger> logger,
                                              http::ClientOptions options = {});
// "<scheme>://<host><path>[?<query>]" of a request as the server parsed
// its target: the same for the origin form ("GET /v2/" with "Host") and
// the absolute form that clients send a proxy ("GET http://host/v2/"),
// the path still escaped.
std::string RequestUrl(const http::Request& r, std::string_view scheme);
// The request line and headers for a trace line, credentials masked.
std::string DescribeForLog(const http::Request& r);

// The content writer of the front ends: "Content-Length" from a positive
// size while nothing is committed, then the bytes.
peer::download::send::SendContent ContentWriter(http::ResponseWriter& w);
// The context of a front-end download: never ends with the client, carries
// "user-auth" with `path_token`, the peer's work token and `package_type`.
zv::Context DownloadContext(service::KeyService& keys, const std::string& path_token,
                            const std::string& package_type);

struct GenericProxyDeps {
  std::shared_ptr<config::ClientConfig> config;
  std::shared_ptr<peer::download::send::Service> sender;
  std::shared_ptr<common::depotrix::PeerAuthService> auth;
  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<ReverseProxy> reverse;
  std::shared_ptr<service::KeyService> keys;
};
// The download route's handler (route parameter "filename").
http::Handler NewGenericProxy(GenericProxyDeps deps);

}  // namespace zv::p2p::client::handler::proxy
