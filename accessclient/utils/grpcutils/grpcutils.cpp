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
      log->Infof(ctx, "%s gRPC stream stopped gracefully - immediate cache invalidation will not work without restart",
                 stream_name);
      return false;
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

CancelOnDone::CancelOnDone(const zv::Context& ctx, grpc::ClientContext* call) : state_(std::make_shared<State>()) {
  state_->call = call;
  handle_ = ctx.OnDone([s = state_] {
    std::lock_guard lock(s->mu);
    if (s->call) s->call->TryCancel();
  });
}

CancelOnDone::~CancelOnDone() {
  std::lock_guard lock(state_->mu);
  state_->call = nullptr;
}

namespace detail {

std::optional<std::chrono::nanoseconds> WaitToSubscribe(const zv::Context& ctx, logger::Logger& log,
                                                        std::string_view label, std::chrono::nanoseconds backoff) {
  if (backoff.count() <= 0) return std::chrono::milliseconds(10);
  log.Debugf(ctx, "Subscribe to %s - backoff: %v", label, backoff);
  auto waited = Backoff(ctx, backoff, 2, std::chrono::seconds(3));
  if (!waited) {
    log.Warnf(ctx, "Subscribe to %s - backoff failed: %v", label, waited.error());
    return std::nullopt;
  }
  return *waited;
}

}  // namespace detail

}  // namespace zv::accessclient::utils::grpcutils
