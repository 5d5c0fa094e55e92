#include "accessclient/utils/changestream/changestream.h"

namespace zv::accessclient::utils::changestream {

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

namespace {
constexpr std::chrono::milliseconds kFirstBackoff{10};
}  // namespace

std::optional<std::chrono::nanoseconds> WaitToSubscribe(const zv::Context& ctx, logger::Logger& log,
                                                        std::string_view label, std::chrono::nanoseconds backoff) {
  if (backoff.count() <= 0) return kFirstBackoff;
  log.Debugf(ctx, "Subscribe to %s - backoff: %v", label, backoff);
  auto waited = grpcutils::Backoff(ctx, backoff, 2, std::chrono::seconds(3));
  if (!waited) {
    log.Warnf(ctx, "Subscribe to %s - backoff failed: %v", label, waited.error());
    return std::nullopt;
  }
  return *waited;
}

std::chrono::nanoseconds BackoffAfter(const grpc::Status& status, std::chrono::nanoseconds backoff) {
  const auto code = status.error_code();
  if (code == grpc::StatusCode::OK || code == grpc::StatusCode::DEADLINE_EXCEEDED) return backoff;
  // A reset, a refusal or a cancel by a proxy: do not hammer the server.
  return std::max<std::chrono::nanoseconds>(backoff, kFirstBackoff);
}

}  // namespace detail

}  // namespace zv::accessclient::utils::changestream
