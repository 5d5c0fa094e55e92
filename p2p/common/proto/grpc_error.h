// How p2p failures travel on gRPC: a failure without a code of its own is
// status UNKNOWN with its text; callers tell a source without free workers
// apart by RESOURCE_EXHAUSTED. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "platform/core/error.h"

namespace zv::p2p::common::grpcerror {

// A gRPC status code carried by an error (see WithStatusCode).
class StatusCodeDetail : public zv::ErrorDetail {
 public:
  explicit StatusCodeDetail(grpc::StatusCode code) : code(code) {}
  grpc::StatusCode code;
};

// A copy of `err` that carries `code` on the wire.
zv::Error WithStatusCode(const zv::Error& err, grpc::StatusCode code);

// The error of a failed call: its text is the status message, its code kept.
zv::Error FromStatus(const grpc::Status& status);

// The code an error carries, when it carries one.
std::optional<grpc::StatusCode> CodeOf(const zv::Error& err);

// The status that ends a call that failed with `err`: its own code, else
// UNKNOWN; the message is the error's text.
grpc::Status ToStatus(const zv::Error& err);

// True when `err` carries RESOURCE_EXHAUSTED; false for no error, an error
// without a gRPC code and every other code.
bool IsResourceExhausted(const zv::Error* err);
bool IsResourceExhausted(const grpc::Status& status);

}  // namespace zv::p2p::common::grpcerror
