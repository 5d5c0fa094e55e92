// Outgoing gRPC metadata carried in a zv::Context, as the access client adds
// it (trace id first of all), and the grpc::ClientContext made from such a
// context for one call.
#pragma once

#include <grpcpp/client_context.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "accessclient/models/trace_id.h"
#include "platform/context/context.h"

namespace zv::accessclient::traceid_appender {

using OutgoingMetadata = std::vector<std::pair<std::string, std::string>>;

// The pairs appended to `ctx` so far (none when nothing was appended).
OutgoingMetadata FromOutgoingContext(const zv::Context& ctx);
// A child of `ctx` with one more pair (appended, never replacing).
zv::Context AppendToOutgoingContext(const zv::Context& ctx, std::string key, std::string value);

// `ctx` with the trace id appended under the supplier's header when the
// supplier is present and finds one; `ctx` unchanged otherwise.
zv::Context AppendTraceIdToOutgoingRequest(const zv::Context& ctx, const models::TraceIdSupplier* supplier);

// A grpc::ClientContext for one call under `ctx`: its outgoing metadata, its
// deadline, and cancelled when `ctx` ends. Keep it alive for the whole call;
// not copyable.
class CallContext {
 public:
  explicit CallContext(const zv::Context& ctx);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return client_.get(); }
  grpc::ClientContext& operator*() { return *client_; }
  grpc::ClientContext* operator->() { return client_.get(); }

 private:
  // What the context's end cancels. The callback may be running on another
  // thread while this is destroyed: it takes the lock, and the destructor
  // clears the pointer under the same lock before the call context goes.
  struct CancelTarget {
    std::mutex mu;
    grpc::ClientContext* call = nullptr;  // guarded by mu
  };

  std::unique_ptr<grpc::ClientContext> client_;
  std::shared_ptr<CancelTarget> target_;
  zv::ContextCallback on_done_;  // released before client_
};

}  // namespace zv::accessclient::traceid_appender
