// gRPC status helpers of the access client: status errors as zv::Error
// values, the decision to reopen a change stream after it ended, and the
// back-off between attempts (the subscriber loop is in changestream/).
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "accessclient/utils/logger/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::utils::grpcutils {

// The gRPC status behind an error, found with Error::As<GrpcStatus>().
class GrpcStatus final : public zv::ErrorDetail {
 public:
  explicit GrpcStatus(grpc::StatusCode code) : code_(code) {}
  grpc::StatusCode code() const { return code_; }

 private:
  grpc::StatusCode code_;
};

// The name the platform's peers print for a code: "OK", "Canceled",
// "Unknown", "InvalidArgument", ..., "Unauthenticated"; "Code(n)" otherwise.
std::string CodeName(grpc::StatusCode code);

// "rpc error: code = <name> desc = <message>" carrying GrpcStatus; a kind
// follows the code (deadline, cancel, unavailable, not found...).
zv::Error StatusToError(const grpc::Status& status);

// The code of an error: its GrpcStatus, OK for none... errors without a
// status count as UNKNOWN.
grpc::StatusCode CodeOf(const zv::Error& err);

// Whether a subscriber reopens a change stream that ended with `status` (OK
// means the server closed it). Only the end of our own `ctx` stops it: a
// CANCELLED from the server or a proxy in between is reopened like any
// other end. Logs one line through `logger` (DefaultLogger when null).
bool ShouldResubscribeOnAffectedRecvError(const zv::Context& ctx, std::shared_ptr<logger::Logger> logger,
                                          const grpc::Status& status, std::string_view stream_name);

// Waits `delay` (or until `ctx` ends) and returns the next delay, `delay` ×
// `factor` capped at `max_delay`; a delay of 0 or less returns 0 at once.
// When `ctx` ends first: the error "Context canceled".
Result<std::chrono::nanoseconds> Backoff(const zv::Context& ctx, std::chrono::nanoseconds delay, double factor,
                                         std::chrono::nanoseconds max_delay);

}  // namespace zv::accessclient::utils::grpcutils
