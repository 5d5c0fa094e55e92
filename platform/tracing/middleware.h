// Continuing traces across a process's own servers: an incoming request or
// call that names a span in "uber-trace-id" is handled under a server span
// that is its child, so that one trace id follows it through every log line
// and every call the process makes on its behalf. Without a valid span the
// request starts a new trace.
//
// The HTTP side sets the request's context; the gRPC side cannot change the
// context handed to a handler, so a handler asks ServerCallContext for it.
// All of this is safe from any thread.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <vector>

#include "platform/context/context.h"
#include "platform/http/server/handler.h"

namespace zv::platform::tracing {

// `next` run with a server span in the request's context.
platform::http::Handler WithHttpMiddleware(platform::http::Handler next);
// The same as a middleware of an HTTP router.
platform::http::Middleware HttpMiddleware();

using ServerInterceptors = std::vector<std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface>>;
using ClientInterceptors = std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>>;

// For ServerBuilder::experimental().SetInterceptorCreators: gives each
// incoming call and stream a server span.
ServerInterceptors GrpcServerInterceptors();
// For grpc::experimental::CreateCustomChannelWithInterceptors: each outgoing
// call and stream sends a client span, a child of the span bound with
// BindClientSpan (or the first span of a new trace).
ClientInterceptors GrpcClientInterceptors();

// `base` (background when omitted) carrying the server span of the call
// being handled under `call`. Without the server interceptors the span is
// read from the call's metadata on each use.
zv::Context ServerCallContext(const ::grpc::ServerContextBase* call,
                              const zv::Context& base = zv::Context::Background());

// Makes the span of `ctx` the parent of the call made with `call`. The span
// travels as the call's "uber-trace-id" metadata, which the client
// interceptors replace by their client span; a channel without them sends
// the caller's span as it is.
void BindClientSpan(::grpc::ClientContext& call, const zv::Context& ctx);

}  // namespace zv::platform::tracing
