#include "accessclient/utils/grpcutils/grpcutils.h"

#include "platform/format/format.h"

namespace zv::accessclient::utils::grpcutils {

std::string CodeName(grpc::StatusCode code) {
  static const char* const kNames[] = {"OK",           "Canceled",          "Unknown",         "InvalidArgument",
                                       "DeadlineExceeded", "NotFound",      "AlreadyExists",   "PermissionDenied",
                                       "ResourceExhausted", "FailedPrecondition", "Aborted",   "OutOfRange",
                                       "Unimplemented", "Internal",         "Unavailable",     "DataLoss",
                                       "Unauthenticated"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return "Code(" + std::to_string(n) + ")";
}

zv::Error StatusToError(const grpc::Status& status) {
  ErrorKind kind = ErrorKind::kUnknown;
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED: kind = ErrorKind::kCanceled; break;
    case grpc::StatusCode::DEADLINE_EXCEEDED: kind = ErrorKind::kDeadlineExceeded; break;
    case grpc::StatusCode::NOT_FOUND: kind = ErrorKind::kNotFound; break;
    case grpc::StatusCode::ALREADY_EXISTS: kind = ErrorKind::kAlreadyExists; break;
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED: kind = ErrorKind::kPermissionDenied; break;
    case grpc::StatusCode::INVALID_ARGUMENT: kind = ErrorKind::kInvalidArgument; break;
    case grpc::StatusCode::UNAVAILABLE: kind = ErrorKind::kUnavailable; break;
    default: break;
  }
  return zv::Error(zv::format::Sprintf("rpc error: code = %s desc = %s", CodeName(status.error_code()),
                                       status.error_message()),
                   kind)
      .WithDetail(std::make_shared<GrpcStatus>(status.error_code()));
}

grpc::StatusCode CodeOf(const zv::Error& err) {
  const auto* st = err.As<GrpcStatus>();
  return st == nullptr ? grpc::StatusCode::UNKNOWN : st->code();
}

bool ShouldResubscribeOnAffectedRecvError(const zv::Context& ctx, std::shared_ptr<logger::Logger> log,
                                          const grpc::Status& status, std::string_view stream_name) {
  log = logger::OrDefault(std::move(log));
  switch (status.error_code()) {
    case grpc::StatusCode::OK:
      log->Infof(ctx, "refreshing %v stream - target server terminated gracefully", stream_name);
      return true;
    case grpc::StatusCode::CANCELLED:
      if (ctx.Err()) {
        log->Infof(ctx,
                   "%s gRPC stream stopped gracefully - immediate cache invalidation will not work without restart",
                   stream_name);
        return false;
      }
      // Cancelled by the server or a proxy on the way, not by us.
      log->Warnf(ctx, "Refreshing %s gRPC stream - cancelled by the server - resubscribe expected", stream_name);
      return true;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      log->Debugf(ctx, "Refreshing %s gRPC stream - gracefully refreshed - resubscribe expected", stream_name);
      return true;
    case grpc::StatusCode::UNAVAILABLE:
      log->Warnf(ctx,
                 "Refreshing %s gRPC stream - target server is unavailable - if issue persists check communication "
                 "with access",
                 stream_name);
      return true;
    case grpc::StatusCode::UNAUTHENTICATED:
      log->Warnf(ctx, "Refreshing %s gRPC stream (UNAUTHENTICATED) - resubscribe expected", stream_name);
      return true;
    default:
      log->Errorf(ctx, "Refreshing %s gRPC stream - got an error (status code: %s) - resubscribe expected",
                  stream_name, CodeName(status.error_code()));
      return true;
  }
}

Result<std::chrono::nanoseconds> Backoff(const zv::Context& ctx, std::chrono::nanoseconds delay, double factor,
                                         std::chrono::nanoseconds max_delay) {
  if (delay <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  if (ctx.WaitFor(delay)) return Fail(zv::Error("Context canceled", ErrorKind::kCanceled));
  const double next = static_cast<double>(delay.count()) * factor;
  if (next >= static_cast<double>(max_delay.count())) return max_delay;
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(next));
}

}  // namespace zv::accessclient::utils::grpcutils
