// The one gRPC connection of the process to the access service, made lazily
// and shared by every service of the access client. Every call and stream on
// it carries "authorization: Bearer <admin token>" (read anew for each call)
// when the target is on the host of the access service's configured URL
// (the router's address for a client made through it); a connection to any
// other target, which an answer of the network may name, carries no token.
// The connection uses TLS when the access URL is https. When the call
// context is made with NewCallContext, calls carry the trace id. An
// UNAUTHENTICATED answer has the join executor check the token and rejoin
// in the background, so the next call carries the new token.
#pragma once

#include <grpcpp/channel.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessclient/join/join_executor.h"
#include "accessclient/models/system.h"
#include "accessclient/models/trace_id.h"
#include "accessclient/traceid_appender/traceid_appender.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::grpc_client {

using AdminTokenFunc = std::function<std::string()>;
using ConnectionInfoFunc = std::function<Result<models::ConnectionInfo>(const zv::Context&)>;

// Safe to share between threads.
class AccessGrpcClient {
 public:
  virtual ~AccessGrpcClient() = default;
  virtual std::shared_ptr<grpc::Channel> GetConnection() = 0;
  // The context of one call under `ctx`: deadline, cancellation, outgoing
  // metadata and the trace id.
  virtual std::unique_ptr<traceid_appender::CallContext> NewCallContext(const zv::Context& ctx) = 0;
};

class AccessGrpcClientProducer {
 public:
  virtual ~AccessGrpcClientProducer() = default;
  // Closes and forgets the process-wide connection (whichever producer made
  // it); the next request dials a new one.
  virtual Status Close() = 0;
  // The process-wide connection, made on first use from this producer's
  // connection information; its error when that cannot be had.
  virtual Result<std::shared_ptr<AccessGrpcClient>> GetOrCreateGrpcClient() = 0;
};

// `lifecycle` is the context rejoins run in.
std::shared_ptr<AccessGrpcClientProducer> NewAccessGrpcClientProducer(
    zv::Context lifecycle, AdminTokenFunc admin_token, ConnectionInfoFunc connection_info,
    std::optional<models::TraceIdSupplier> supplier, std::shared_ptr<join::JoinExecutor> executor);

}  // namespace zv::accessclient::grpc_client
