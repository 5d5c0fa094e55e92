// gRPC helpers of the access client: status errors as zv::Error values, the
// decision to reopen a change stream after it ended, the back-off between
// attempts, and the subscriber loop that keeps a change stream open.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// means the server closed it). Only CANCELLED stops it. Logs one line
// through `logger` (DefaultLogger when null).
bool ShouldResubscribeOnAffectedRecvError(const zv::Context& ctx, std::shared_ptr<logger::Logger> logger,
                                          const grpc::Status& status, std::string_view stream_name);

// Waits `delay` (or until `ctx` ends) and returns the next delay, `delay` ×
// `factor` capped at `max_delay`; a delay of 0 or less returns 0 at once.
// When `ctx` ends first: the error "Context canceled".
Result<std::chrono::nanoseconds> Backoff(const zv::Context& ctx, std::chrono::nanoseconds delay, double factor,
                                         std::chrono::nanoseconds max_delay);

// Cancels a call when a context ends, and never touches the call after it
// was marked finished: the call may be destroyed right after. Not copyable.
class CancelOnDone {
 public:
  CancelOnDone(const zv::Context& ctx, grpc::ClientContext* call);
  ~CancelOnDone();
  CancelOnDone(const CancelOnDone&) = delete;
  CancelOnDone& operator=(const CancelOnDone&) = delete;

 private:
  struct State {
    std::mutex mu;
    grpc::ClientContext* call = nullptr;
  };
  std::shared_ptr<State> state_;
  zv::ContextCallback handle_;
};

// The call of one subscription attempt: its context, kept alive (with what
// owns it) while the stream is open, and the opening of the stream on it.
template <typename Message>
struct StreamCall {
  std::shared_ptr<grpc::ClientContext> context;
  // The stream on the given context; null when it could not be opened.
  std::function<std::unique_ptr<grpc::ClientReaderInterface<Message>>(grpc::ClientContext*)> open;
};

// A StreamCall on the context `owner->get()` of an owning call wrapper.
template <typename Message, typename Owner, typename Open>
StreamCall<Message> MakeStreamCall(std::shared_ptr<Owner> owner, Open open) {
  grpc::ClientContext* context = owner->get();
  return StreamCall<Message>{std::shared_ptr<grpc::ClientContext>(std::move(owner), context), std::move(open)};
}

// A server stream of change notices a subscriber keeps open. Hooks marked
// optional may be left empty.
template <typename Message>
struct ChangeStream {
  // Names it in the back-off lines: "Subscribe to <backoff_label> - backoff: ...".
  std::string backoff_label;
  // Names it for ShouldResubscribeOnAffectedRecvError.
  std::string stream_name;
  // The life of one stream; it is reopened after it.
  std::chrono::nanoseconds cycle{0};
  // Optional: runs before every attempt, the first one included.
  std::function<void()> before_attempt;
  // The call of one attempt; nullopt, once it logged why, to retry.
  std::function<std::optional<StreamCall<Message>>()> connect;
  // The stream of an attempt could not be opened; the subscriber retries.
  std::function<void(const zv::Error&)> on_open_failed;
  std::function<void(const Message&)> on_message;
  // Optional: the context ended while the stream was open.
  std::function<void()> on_context_done;
  // Optional: the stream ended with a status; false stops the subscriber.
  std::function<bool(const grpc::Status&)> on_ended;
  // Optional: runs before an ended stream is reopened.
  std::function<void()> on_resubscribe;
};

namespace detail {
// Waits out `backoff` (none when 0) before an attempt, logging it under
// `label`: the back-off of the attempt after it, or nullopt when `ctx` ended.
std::optional<std::chrono::nanoseconds> WaitToSubscribe(const zv::Context& ctx, logger::Logger& log,
                                                        std::string_view label, std::chrono::nanoseconds backoff);
}  // namespace detail

// Subscribes to `stream` again and again, with a growing back-off after
// failed attempts (none after a stream that delivered a notice), until `ctx`
// ends or the stream ends in a way that stops it. Blocks: run it on a
// thread of its own. `logger` must not be null.
template <typename Message>
void RunChangeStream(const zv::Context& ctx, const std::shared_ptr<logger::Logger>& logger,
                     const ChangeStream<Message>& stream) {
  std::chrono::nanoseconds backoff{0};
  for (;;) {
    if (stream.before_attempt) stream.before_attempt();
    auto next = detail::WaitToSubscribe(ctx, *logger, stream.backoff_label, backoff);
    if (!next) return;
    backoff = *next;
    auto call = stream.connect();
    if (!call) continue;
    // The stream's own deadline bounds its life; the end of `ctx` also ends
    // a read that waits on a silent stream.
    call->context->set_wait_for_ready(true);
    call->context->set_deadline(std::chrono::system_clock::now() + stream.cycle);
    CancelOnDone cancel_on_done(ctx, call->context.get());
    auto reader = call->open(call->context.get());
    if (!reader) {
      stream.on_open_failed(zv::Error("stream could not be opened"));
      continue;
    }
    for (;;) {
      if (ctx.Err()) {
        if (stream.on_context_done) stream.on_context_done();
        call->context->TryCancel();
        (void)reader->Finish();
        return;
      }
      Message msg;
      if (!reader->Read(&msg)) {
        const grpc::Status st = reader->Finish();
        if (stream.on_ended && !stream.on_ended(st)) return;
        if (!ShouldResubscribeOnAffectedRecvError(ctx, logger, st, stream.stream_name)) return;
        if (stream.on_resubscribe) stream.on_resubscribe();
        break;
      }
      stream.on_message(msg);
      backoff = std::chrono::nanoseconds(0);
    }
  }
}

}  // namespace zv::accessclient::utils::grpcutils
