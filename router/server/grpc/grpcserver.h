// The router's own gRPC entry point: the registry and health services on a
// plain listener bound to localhost, started and stopped through the server
// state machine, reporting its health by pinging itself.
//
// Safe to use from several threads: the state machine makes start and stop
// one-at-a-time, and a stop drains the calls in flight.
#pragma once

#include <memory>

#include "router/server/appcontext/appcontext.h"
#include "router/server/state/state.h"
#include "router/service/grpc/localregistry/localregistry.h"
#include "router/service/health/health.h"

namespace zv::router::server::grpc {

class ServerHandler : public state::EntrypointHandler {
 public:
  // The port listened on: the configured one, or the one picked for port 0.
  virtual int Port() const = 0;
  virtual const state::ServerState& State() const = 0;
  // HEALTHY "OK" when a ping through a fresh client connection succeeds.
  virtual service::health::healthmodel::Info checkHealth(const zv::Context& ctx) = 0;
};

using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// Listens on "localhost:<port>" once started; registers its health check
// with `health` (which may be null).
ServerHandlerPtr NewServerHandler(int port, service::grpc::localregistry::GrpcHolderPtr services,
                                  const service::health::ServicePtr& health);

// The same with `router.entrypoints.grpcPort` of the application's configuration.
ServerHandlerPtr NewServerHandler(const appcontext::Context& app,
                                  service::grpc::localregistry::GrpcHolderPtr services,
                                  const service::health::ServicePtr& health);

}  // namespace zv::router::server::grpc
