// The event service's REST server: a plain HTTP listener on the loopback
// interface, the global middlewares every request passes (APM transaction
// when enabled, the "Server" and "X-Zorvik-Service-Id" headers, tracing,
// trace ids, the request log and the recovery from a handler that throws),
// and the features mounted under /api/v1 with their guards.
//
// Listen, Serve and Close are called by the start-up task and the stopping
// task, one after the other; requests are served on the server's workers.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "event/appcontext/appcontext.h"
#include "event/auth/auth.h"
#include "event/utils/nodeinfo/nodeinfo.h"
#include "platform/core/result.h"
#include "platform/http/server/router.h"
#include "platform/http/server/server.h"

namespace zv::event::server::rest {

class RouterService {
 public:
  virtual ~RouterService() = default;
  // Closes, in order, the APM agent, the HTTP server (its connections at
  // once) and the features; stops at the first failure.
  virtual Status Close() = 0;
  // Binds "127.0.0.1:" event.port (0: a free port, with a warning); requests
  // wait in the listen queue until Serve.
  virtual Result<utils::nodeinfo::TcpAddress> Listen(const zv::Context& ctx) = 0;
  // Mounts the routes and starts answering.
  virtual Status Serve(const zv::Context& ctx, std::shared_ptr<auth::AuthenticationService> auth) = 0;
  // The APM transaction name of a request: the method and the first route
  // mounted by Serve (cut before its parameters, the most specific first)
  // that starts the path, else the method and "UNMAPPED_ENDPOINT".
  virtual std::string TransactionName(const std::string& method, const std::string& path) const = 0;
};

// Builds the engine and its middlewares from the application context; opens
// nothing.
std::shared_ptr<RouterService> NewRouterService(appcontext::ContextPtr ctx);

// The global middlewares in their order, for the server and its tests.
std::vector<platform::http::Middleware> GlobalMiddlewares(const appcontext::ContextPtr& ctx);

}  // namespace zv::event::server::rest
