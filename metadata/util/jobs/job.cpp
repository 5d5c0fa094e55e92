#include "metadata/util/jobs/job.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "metadata/util/tracing/tracing.h"
#include "platform/format/format.h"

namespace zv::metadata::util::jobs {
namespace {

class TickerJob final : public Job {
 public:
  TickerJob(std::string name, std::chrono::nanoseconds interval, std::function<void(const zv::Context&)> operation,
            std::shared_ptr<Clock> clock)
      : state_(std::make_shared<State>()) {
    state_->clock = std::move(clock);
    thread_ = std::thread(Run, state_, std::move(name), interval, std::move(operation));
  }

  ~TickerJob() override {
    Stop();
    if (thread_.get_id() == std::this_thread::get_id()) std::abort();  // a job cannot join itself
    thread_.join();
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> g(state_->mu);
      state_->stop = true;
    }
    state_->cv.notify_all();
  }

  void WaitForStop() override {
    std::unique_lock<std::mutex> g(state_->mu);
    state_->cv.wait(g, [&] { return state_->ended; });
  }

 private:
  struct State {
    std::shared_ptr<Clock> clock;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;   // guarded by mu
    bool ended = false;  // guarded by mu
  };

  static void Run(std::shared_ptr<State> s, std::string name, std::chrono::nanoseconds interval,
                  std::function<void(const zv::Context&)> operation) {
    auto [ctx, finish] = tracing::StartSpanFromContext(zv::Context::Background(), name);
    Clock::TimePoint next = s->clock->Now() + interval;
    std::unique_lock<std::mutex> lock(s->mu);
    while (!s->clock->WaitUntil(lock, s->cv, next, [&] { return s->stop; })) {
      lock.unlock();
      operation(ctx);
      // Ticks missed while the operation ran merge into one, due at once.
      const Clock::TimePoint now = s->clock->Now();
      next += interval;
      if (now >= next) next += ((now - next) / interval) * interval;
      lock.lock();
    }
    // The end does not wait for anyone to ask for it.
    s->ended = true;
    lock.unlock();
    s->cv.notify_all();
    finish();
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<Job>> NewJob(std::string name, std::chrono::nanoseconds interval,
                                    std::function<void(const zv::Context&)> operation, std::shared_ptr<Clock> clock) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    return Fail(zv::Errorf("job %s: interval %v is not positive", name, interval));
  }
  return std::shared_ptr<Job>(std::make_shared<TickerJob>(std::move(name), interval, std::move(operation),
                                                          std::move(clock)));
}

}  // namespace zv::metadata::util::jobs
