// The subscriber of a server stream of change notices (permission changes,
// platform configuration events): it keeps the stream open, reopens it after
// every end with a back-off, and tells its owner when the stream is live and
// when it is down, so that caches the stream keeps fresh are bounded while
// nobody tells them about changes.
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

#include "accessclient/utils/grpcutils/grpcutils.h"
#include "accessclient/utils/logger/logger.h"
#include "platform/context/context.h"

namespace zv::accessclient::utils::changestream {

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
    grpc::ClientContext* call = nullptr;  // guarded by mu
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
  // Optional: no stream is open (before every attempt, the first included):
  // nothing tells the owner about changes until on_live.
  std::function<void()> on_down;
  // Optional: runs before every attempt, the first one included.
  std::function<void()> before_attempt;
  // The call of one attempt; nullopt, once it logged why, to retry.
  std::function<std::optional<StreamCall<Message>>()> connect;
  // The stream of an attempt could not be opened; the subscriber retries.
  std::function<void(const zv::Error&)> on_open_failed;
  // Optional: the first notice of a stream arrived (before on_message), so
  // notices flow from now on.
  std::function<void()> on_live;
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

// The back-off of the next attempt after a stream that ended with `status`:
// none after our own cycle ran out or the server closed it gracefully with
// news on it, at least the first step after any other end.
std::chrono::nanoseconds BackoffAfter(const grpc::Status& status, std::chrono::nanoseconds backoff);
}  // namespace detail

// Subscribes to `stream` again and again, with a growing back-off after
// failed attempts and abnormal ends (none after a stream that delivered a
// notice and then closed or ran out its cycle), until `ctx` ends or on_ended
// says stop. Only the end of `ctx` ends it otherwise: a stream the server or
// a proxy cancels is reopened. Blocks: run it on a thread its owner joins.
// `logger` must not be null.
template <typename Message>
void RunChangeStream(const zv::Context& ctx, const std::shared_ptr<logger::Logger>& logger,
                     const ChangeStream<Message>& stream) {
  std::chrono::nanoseconds backoff{0};
  for (;;) {
    if (stream.on_down) stream.on_down();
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
    // The stream counts as live only once a notice (a keep-alive will do)
    // arrived: until then it may sit waiting for a connection.
    bool live = false;
    for (;;) {
      if (ctx.Err()) {
        if (stream.on_context_done) stream.on_context_done();
        call->context->TryCancel();
        (void)reader->Finish();
        return;
      }
      Message msg;
      const bool got = reader->Read(&msg);
      if (got && !live) {
        live = true;
        if (stream.on_live) stream.on_live();
      }
      if (!got) {
        const grpc::Status st = reader->Finish();
        if (stream.on_ended && !stream.on_ended(st)) return;
        if (ctx.Err()) {
          if (stream.on_context_done) stream.on_context_done();
          return;
        }
        (void)grpcutils::ShouldResubscribeOnAffectedRecvError(ctx, logger, st, stream.stream_name);
        if (stream.on_resubscribe) stream.on_resubscribe();
        backoff = detail::BackoffAfter(st, backoff);
        break;
      }
      stream.on_message(msg);
      backoff = std::chrono::nanoseconds(0);
    }
  }
}

}  // namespace zv::accessclient::utils::changestream
