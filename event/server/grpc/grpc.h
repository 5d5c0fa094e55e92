// The event service's gRPC server: a plain listener on the loopback
// interface that the program owns (bound at Listen, before the join; handed
// to gRPC connection by connection once serving), the event API wrapped in
// the chain tracing -> trace id -> authentication -> request log, and, when
// ZV_EVENT_REFLECTION_ENABLED is exactly "true", server reflection behind
// the same chain.
//
// Listen, Serve and Stop are called by the start-up and stopping tasks, one
// after the other; calls are served on gRPC's threads.
#pragma once

#include <chrono>
#include <memory>

#include "api/event/event/event.grpc.pb.h"
#include "event/appcontext/appcontext.h"
#include "event/auth/auth.h"
#include "event/utils/nodeinfo/nodeinfo.h"
#include "platform/core/result.h"
#include "platform/grpcutil/chain.h"

namespace zv::event::server::grpc {

namespace pb = ::com::zorvik::event::v1::event;

class Server {
 public:
  virtual ~Server() = default;
  // Binds "127.0.0.1:" event.grpcPort (0: a free port, with a warning).
  virtual Result<utils::nodeinfo::TcpAddress> Listen(const zv::Context& ctx) = 0;
  // Starts serving `impl` (the event API; its methods answer UNIMPLEMENTED
  // until the delivery features give one) and returns.
  virtual Status Serve(const zv::Context& ctx, std::shared_ptr<auth::AuthenticationService> auth,
                       std::shared_ptr<pb::EventResource::Service> impl) = 0;
  // Stops accepting, lets running calls finish for up to the grace time,
  // then cancels the rest. Harmless before Serve and when called twice.
  virtual void Stop() = 0;
};

struct Options {
  // How long a stop lets running calls finish before cancelling them.
  std::chrono::milliseconds grace{10'000};
};

// Reads event.grpcPort and the loggers; opens nothing.
std::shared_ptr<Server> NewServer(appcontext::ContextPtr ctx, Options options = {});

// The chain's steps other than authentication: tracing, trace id, request
// log (after authentication, so refused calls are not logged).
std::vector<platform::grpcutil::CallWrapper> ServerChain(const appcontext::ContextPtr& ctx,
                                                         platform::grpcutil::CallWrapper authentication);

}  // namespace zv::event::server::grpc
