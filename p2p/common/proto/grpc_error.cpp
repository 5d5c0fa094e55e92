#include "p2p/common/proto/grpc_error.h"

#include <memory>

namespace zv::p2p::common::grpcerror {

zv::Error WithStatusCode(const zv::Error& err, grpc::StatusCode code) {
  return err.WithDetail(std::make_shared<StatusCodeDetail>(code));
}

zv::Error FromStatus(const grpc::Status& status) {
  return WithStatusCode(zv::Error(status.error_message()), status.error_code());
}

std::optional<grpc::StatusCode> CodeOf(const zv::Error& err) {
  if (const auto* d = err.As<StatusCodeDetail>()) return d->code;
  return std::nullopt;
}

grpc::Status ToStatus(const zv::Error& err) {
  auto code = CodeOf(err).value_or(grpc::StatusCode::UNKNOWN);
  // OK with a message would report success for a failure.
  if (code == grpc::StatusCode::OK) code = grpc::StatusCode::UNKNOWN;
  return grpc::Status(code, err.Text());
}

bool IsResourceExhausted(const zv::Error* err) {
  return err != nullptr && CodeOf(*err) == grpc::StatusCode::RESOURCE_EXHAUSTED;
}

bool IsResourceExhausted(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
}

}  // namespace zv::p2p::common::grpcerror
