// One report per server call once its final status is known: the kind of
// call, the full method name, the time it took and the status code. Built
// as a server interceptor, so the services registered on a server are
// wrapped once, whatever they are. Safe for concurrent calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/status.h>

#include "platform/grpcutil/metadata.h"

namespace zv::platform::grpcutil {

struct CallReport {
  bool unary = true;               // false for any streaming call
  std::string method;              // "/package.Service/Method"
  std::chrono::nanoseconds elapsed{0};
  grpc::StatusCode code = grpc::StatusCode::OK;
  Metadata metadata;               // the call's client metadata
};

using CallObserver = std::function<void(const CallReport&)>;

// An interceptor factory for grpc::ServerBuilder::experimental()
// .SetInterceptorCreators that hands each finished call to `observer`.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewCallObserverFactory(CallObserver observer);

}  // namespace zv::platform::grpcutil
