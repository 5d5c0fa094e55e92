// Running work under a context: once (DoWithContext), again and again at a
// fixed interval until it succeeds, fails for good or the context ends
// (RetryWithContext), and waiting in steps that notice the end of a context
// (SleepWithContext).
//
// The work runs on a task of its own that is never stopped: when the caller
// stops waiting, the task finishes its current attempt in the background.
// The task therefore owns copies of everything it touches (the work, the
// logger, the name, the result slot), never references into the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/format/format.h"

namespace zv::commons::utils::jobutil {

// The work: takes the context and returns a value (or nothing) or an error.
template <class T>
using GenericFunc = std::function<zv::Result<T>(const zv::Context&)>;

// Marks an error that RetryWithContext must not retry; found with
// Error::As<NonRetryableError>() anywhere along a chain.
class NonRetryableError final : public zv::ErrorDetail {
 public:
  explicit NonRetryableError(zv::Error cause) : cause_(std::move(cause)) {}
  const zv::Error& Cause() const { return cause_; }

 private:
  zv::Error cause_;
};

// `cause` marked as non-retryable: same text and kind, wrapping `cause`.
zv::Error NonRetryable(const zv::Error& cause);

// Waits in steps of `interval` (the last one shorter) until `total` has
// passed, then returns success; after each step returns the context's error
// when it has ended. A total of zero or less returns success at once. An
// interval below 10ms is a programming error: the process aborts.
zv::Status SleepWithContext(const zv::Context& ctx, std::chrono::nanoseconds total,
                            std::chrono::nanoseconds interval);

namespace internal {

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<zv::Result<T>> : std::true_type {};

// The one link between a task and its caller; owned by both.
template <class R>
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<R> result;
  std::exception_ptr thrown;
  bool ended = false;  // the caller's context ended
};

}  // namespace internal

// Runs `work` on a task of its own with `ctx` and returns its result, or the
// context's error (ContextCanceled()/ContextDeadlineExceeded()) when the
// context ends first; the task then goes on until the work returns and its
// result is dropped. An exception thrown by the work is rethrown here when
// the caller is still waiting, and dropped otherwise.
template <class F, class R = std::invoke_result_t<F&, const zv::Context&>>
R DoWithContext(const zv::Context& ctx, F work) {
  static_assert(internal::IsResult<R>::value, "the work must return a zv::Result");
  auto state = std::make_shared<internal::Handoff<R>>();
  std::thread([state, ctx, work = std::move(work)]() mutable {
    std::optional<R> result;
    std::exception_ptr thrown;
    try {
      result.emplace(work(ctx));
    } catch (...) {
      thrown = std::current_exception();
    }
    {
      std::lock_guard lock(state->mu);
      state->result = std::move(result);
      state->thrown = thrown;
    }
    state->cv.notify_all();
  }).detach();

  auto on_done = ctx.OnDone([state] {
    {
      std::lock_guard lock(state->mu);
      state->ended = true;
    }
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->result || state->thrown || state->ended; });
  if (state->thrown) std::rethrow_exception(state->thrown);
  if (state->result) return std::move(*state->result);
  return std::unexpected(*ctx.Err());
}

// Runs `work` until it succeeds, returns a non-retryable error or the context
// ends, waiting `wait` after each ordinary failure (that wait is not cut short
// by the context). Each attempt is logged at trace level under `name`; a null
// logger logs nothing.
//
// Returns the first success; for a non-retryable error its cause; for an end
// of the context its error. When an ordinary failure came before, the error
// reads "<error>. last error: <last ordinary failure>" and wraps that failure.
template <class F, class R = std::invoke_result_t<F&, const zv::Context&>>
R RetryWithContext(const zv::Context& ctx, std::shared_ptr<log::TraceLogger> logger, std::string name,
                   std::chrono::nanoseconds wait, F work) {
  static_assert(internal::IsResult<R>::value, "the work must return a zv::Result");
  struct LastFailure {
    std::mutex mu;
    std::optional<zv::Error> error;
  };
  auto last = std::make_shared<LastFailure>();
  if (!logger) logger = log::NilLogger();

  auto loop = [last, logger = std::move(logger), name = std::move(name), wait,
               work = std::move(work)](const zv::Context& c) mutable -> R {
    for (int attempt = 1;; ++attempt) {
      if (auto err = c.Err()) return std::unexpected(*err);
      logger->Tracefc(c, "[%s] running retry attempt #%d", name, attempt);
      R result = work(c);
      if (result) {
        logger->Tracefc(c, "[%s] finished successfully at retry attempt #%d", name, attempt);
        return result;
      }
      const zv::Error& err = result.error();
      if (const auto* fatal = err.template As<NonRetryableError>()) {
        logger->Tracefc(c, "[%s] operation attempt #%d failed with fatal error. current error: %s", name, attempt,
                        err);
        return std::unexpected(fatal->Cause());
      }
      logger->Tracefc(c, "[%s] operation attempt #%d failed. retrying in %s. current error: %s", name, attempt,
                      zv::format::Duration(wait), err);
      {
        std::lock_guard lock(last->mu);
        last->error = err;
      }
      std::this_thread::sleep_for(wait);
    }
  };

  R result = DoWithContext(ctx, std::move(loop));
  if (result) return result;
  std::optional<zv::Error> last_error;
  {
    std::lock_guard lock(last->mu);
    last_error = last->error;
  }
  if (!last_error) return result;
  return std::unexpected(zv::Errorf("%v. last error: %w", result.error(), *last_error));
}

}  // namespace zv::commons::utils::jobutil
