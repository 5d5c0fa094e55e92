// Running work under a context: once (DoWithContext), again and again at a
// fixed interval until it succeeds, fails for good or the context ends
// (RetryWithContext), and waiting in steps that notice the end of a context
// (SleepWithContext).
//
// The work runs on the caller's own thread and has ended when these return:
// nothing is left running behind the caller. The work is handed the context
// and must return soon after it ends (every blocking call takes it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

}  // namespace internal

// Runs `work` with `ctx` and returns its result, or the context's error
// (ContextCanceled()/ContextDeadlineExceeded()) when the context has ended by
// the time the work returns; the work's result is then dropped. An ended
// context runs no work. An exception of the work reaches the caller.
template <class F, class R = std::invoke_result_t<F&, const zv::Context&>>
R DoWithContext(const zv::Context& ctx, F work) {
  static_assert(internal::IsResult<R>::value, "the work must return a zv::Result");
  if (auto err = ctx.Err()) return std::unexpected(*err);
  R result = work(ctx);
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return result;
}

// Runs `work` until it succeeds, returns a non-retryable error or the context
// ends, waiting `wait` after each ordinary failure (the end of the context
// cuts that wait short). Each attempt is logged at trace level under `name`; a null
// logger logs nothing.
//
// Returns the first success; for a non-retryable error its cause (even after
// ordinary failures); for an end
// of the context its error. When an ordinary failure came before, the error
// reads "<error>. last error: <last ordinary failure>" and wraps that failure.
template <class F, class R = std::invoke_result_t<F&, const zv::Context&>>
R RetryWithContext(const zv::Context& ctx, std::shared_ptr<log::TraceLogger> logger, std::string name,
                   std::chrono::nanoseconds wait, F work) {
  static_assert(internal::IsResult<R>::value, "the work must return a zv::Result");
  if (!logger) logger = log::NilLogger();
  std::optional<zv::Error> last_error;
  bool ended_fatally = false;
  auto loop = [&](const zv::Context& c) -> R {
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
        ended_fatally = true;
        return std::unexpected(fatal->Cause());
      }
      // An attempt cut short by the end of the context tells nothing new.
      if (auto end = c.Err(); end && last_error) return std::unexpected(*end);
      logger->Tracefc(c, "[%s] operation attempt #%d failed. retrying in %s. current error: %s", name, attempt,
                      zv::format::Duration(wait), err);
      last_error = err;
      if (c.WaitFor(wait)) return std::unexpected(*c.Err());
    }
  };

  R result = DoWithContext(ctx, loop);
  // A non-retryable error is the caller's answer as it is, whatever failed before it.
  if (result || !last_error || ended_fatally) return result;
  return std::unexpected(zv::Errorf("%v. last error: %w", result.error(), *last_error));
}

}  // namespace zv::commons::utils::jobutil
