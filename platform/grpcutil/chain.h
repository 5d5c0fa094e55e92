// Wrapping the methods of a gRPC service in a chain of steps that run around
// each call and may refuse it (C++ server interceptors cannot): tracing,
// authentication, logging... Each step gets the call's context, may extend
// it for the steps after it, and calls `next` or answers itself.
//
// A chain holds no state of its own beyond its steps; one chain serves any
// number of concurrent calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "platform/context/context.h"

namespace zv::platform::grpcutil {

struct CallInfo {
  std::string method;  // "/package.Service/Method"
  bool client_streaming = false;
  bool server_streaming = false;
  grpc::ServerContext* server_context = nullptr;
  const google::protobuf::Message* request = nullptr;  // unary calls only
};

// The rest of the chain (and at its end the implementation).
using CallHandler = std::function<grpc::Status(const zv::Context& ctx)>;
// One step; must call `next` at most once.
using CallWrapper = std::function<grpc::Status(const zv::Context& ctx, const CallInfo& call, const CallHandler& next)>;

class WrapperChain {
 public:
  explicit WrapperChain(std::vector<CallWrapper> steps) : steps_(std::move(steps)) {}

  // Runs the steps in order around `impl`, starting from `base` with the
  // call's metadata and deadline added. While `impl` runs on this thread,
  // CurrentCallContext(call.server_context) gives the context it was handed.
  grpc::Status Run(const zv::Context& base, const CallInfo& call, const CallHandler& impl) const;

 private:
  std::vector<CallWrapper> steps_;
};

// The context a chain handed to the implementation of `call` on this thread,
// for implementations that only receive gRPC's own arguments; `fallback`
// outside a chain.
zv::Context CurrentCallContext(const grpc::ServerContextBase* call, const zv::Context& fallback);

}  // namespace zv::platform::grpcutil
