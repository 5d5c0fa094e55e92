// A bounded retry: one try at once, the others on a job at a fixed interval.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "metadata/util/jobs/job.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/format/format.h"

namespace zv::metadata::util::jobs {

// Writes one retry line (the try's context and the text).
using RetryLogFunc = std::function<void(const zv::Context&, const std::string&)>;

template <class T>
struct RetryOutcome {
  std::optional<T> result;  // the last try's result; empty when it failed
  bool success = false;
  std::optional<zv::Error> err;  // the last try's error; empty on success
};

// Tries `operation` up to `attempts` times (0 or less: until it succeeds),
// the first at once with `ctx`, the next ones on a job named `job_name`
// every `interval`, with the job's context. Each failed try logs the log
// context (given one leading blank unless it is empty or has one), the
// error's text and ". Retrying...". Ends early, with the context's error,
// when `ctx` ends; fails after the first try when more are allowed but the
// interval is not positive.
template <class T>
RetryOutcome<T> ExecuteWithRetry(const zv::Context& ctx, const RetryLogFunc& log, std::string log_context,
                                 const std::string& job_name, std::function<Result<T>()> operation,
                                 std::int64_t attempts, std::chrono::nanoseconds interval,
                                 std::shared_ptr<Clock> clock = RealClock()) {
  // Shared with the job's task, which runs every try after the first.
  struct State {
    std::mutex mu;
    std::int64_t tries = 0;
    RetryOutcome<T> outcome;
    std::string log_context;
    bool done = false;
    std::shared_ptr<Job> job;
  };
  auto state = std::make_shared<State>();
  state->log_context = std::move(log_context);

  // One try; returns whether the retry is over.
  auto try_once = [state, log, operation, attempts](const zv::Context& try_ctx) {
    Result<T> r = operation();
    std::unique_lock<std::mutex> g(state->mu);
    if (state->done) return true;
    ++state->tries;
    if (r) {
      state->outcome.result = std::move(*r);
      state->outcome.err.reset();
    } else {
      state->outcome.result.reset();
      state->outcome.err = r.error();
      if (!state->log_context.empty() && state->log_context.front() != ' ') {
        state->log_context = " " + state->log_context;
      }
      const std::string line = state->log_context + r.error().Text() + ". Retrying...";
      g.unlock();
      log(try_ctx, line);
      g.lock();
    }
    if (r.has_value() || (attempts > 0 && state->tries >= attempts)) {
      state->outcome.success = r.has_value();
      state->done = true;
      if (state->job) state->job->Stop();
    }
    return state->done;
  };

  if (try_once(ctx)) return state->outcome;
  if (interval <= std::chrono::nanoseconds::zero()) {
    state->outcome.err = zv::Errorf("retry %s: interval %v is not positive: %w", job_name, interval, *state->outcome.err);
    return state->outcome;
  }
  std::unique_lock<std::mutex> g(state->mu);
  auto job = NewJob(job_name, interval, [try_once](const zv::Context& job_ctx) { try_once(job_ctx); }, clock);
  if (!job) {
    state->outcome.err = job.error();
    return state->outcome;
  }
  state->job = *job;
  g.unlock();
  // The caller's end stops the retry too.
  zv::ContextCallback on_done = ctx.OnDone([weak = std::weak_ptr<State>(state)] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->job) s->job->Stop();
    }
  });
  (*job)->WaitForStop();
  on_done.Reset();
  g.lock();
  if (!state->done) {
    state->done = true;
    state->outcome.success = false;
    state->outcome.result.reset();
    if (auto err = ctx.Err()) state->outcome.err = *err;
  }
  state->job.reset();
  // A late try sees `done` and leaves the outcome alone.
  RetryOutcome<T> out;
  out.success = state->outcome.success;
  out.result.swap(state->outcome.result);
  out.err.swap(state->outcome.err);
  g.unlock();
  job->reset();  // stops and joins the task here, never on the task itself
  return out;
}

}  // namespace zv::metadata::util::jobs
