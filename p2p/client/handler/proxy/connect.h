// The CONNECT middleware of the peer's front end: a client that names the
// peer as its HTTP proxy gets its tunnel taken over and served by the
// peer's own routes (the target of the CONNECT is never contacted). When
// the repository server is reached over TLS, or `forceTls` is set, the
// peer ends the client's TLS inside the tunnel itself with a certificate
// forged for the name the client asks for, signed by zorvik_proxy.crt. A
// CONNECT inside a tunnel opens a nested tunnel the same way.
//
// A tunnel is a connection of the front end from then on: its requests
// take a worker only while they are served, so open tunnels never hold the
// request workers; their number is bounded.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "commons/log/logger.h"
#include "p2p/client/global/config/config.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/http/server/handler.h"
#include "platform/http/server/server.h"

namespace zv::p2p::client::handler::proxy {

// The server that serves the tunnels, set once it exists.
using TunnelServer = std::shared_ptr<std::atomic<zv::platform::http::Server*>>;

// Tunnels open at once, nested ones included; more are answered 503.
inline constexpr std::size_t kMaxTunnels = 1024;

// True when the tunnels must speak TLS: the repository server is reached
// over https, or `forceTls` is set.
bool IsDepotrixSecure(const config::ClientConfig& cfg);

// The middleware. When tunnels speak TLS it first loads the root pair of
// the certificates folder, or makes one for the own HTTP address; an error
// there (files unreadable or not a pair, a failed write) is returned and
// ends the start.
zv::Result<zv::platform::http::Middleware> NewConnectHandler(const zv::Context& ctx,
                                                             std::shared_ptr<config::ClientConfig> cfg,
                                                             std::shared_ptr<commons::log::Logger> logger,
                                                             TunnelServer server);

}  // namespace zv::p2p::client::handler::proxy
