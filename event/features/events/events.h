// The server side of EventResource: PostEvent checks an event, admits it
// while the deliveries in progress are within the limit, answers at once,
// and only then, on a small pool of its own, looks the subscriptions up and
// starts one delivery per stored handler behind one service-wide token
// bucket. What happens to a delivery is logged, never reported.
//
// The cost of one event is bounded: it names at most MaxKeysPerEvent keys,
// its deliveries share one copy of it and of its body, and they count
// against the admission limit from the moment it is admitted. Deliveries
// waiting for the bucket start in turns between the events they belong to,
// so a large event never holds back a small one for more than its share.
//
// An EventServer is safe for concurrent calls. Deliveries wait on timers of
// the delivery client, never on a thread of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/event/event/event.grpc.pb.h"
#include "event/appcontext/appcontext.h"
#include "event/cache/baseurl/baseurl.h"
#include "event/cache/proxy/proxy.h"
#include "event/features/handlers/base/handler_base.h"
#include "platform/graphql/task_pool.h"
#include "platform/ratelimit/token_bucket.h"

namespace zv::event::features::events {

namespace pb = ::com::zorvik::event::v1::event;

// Deliveries in progress (waiting for the limiter and between attempts
// included) and the admission limit on them. One mutex guards the count.
class handlerCounter {
 public:
  explicit handlerCounter(std::int64_t limit) : limit_(limit) {}
  void inc() { add(1); }
  // Never lowers the count below 0; true as add says.
  bool dec() { return add(-1); }
  // Adds `n` (which may be negative); never lowers the count below 0. True
  // when the count comes back to 0 after it reached kBurst since it last
  // did: the memory the burst freed can go back to the system.
  bool add(std::int64_t n);
  static constexpr std::int64_t kBurst = 1000;
  std::int64_t get() const;
  // Waits until the count is 0 or `limit` has passed; true when it is 0.
  bool waitIdle(std::chrono::nanoseconds limit) const;
  // True when an event must be refused: the count is above the limit (a
  // count equal to it still admits).
  bool limitHit(const zv::Context& ctx, commons::log::Logger& logger) const;
  // limitHit and, when the event is admitted, adds its `deliveries` to the
  // count, under one hold of the mutex. True when admitted.
  bool admit(const zv::Context& ctx, commons::log::Logger& logger, std::int64_t deliveries);

 private:
  const std::int64_t limit_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;  // notified when the count comes to 0
  std::int64_t count_ = 0;  // GUARDED_BY(mu_)
  std::int64_t peak_ = 0;   // GUARDED_BY(mu_): the highest count since it was last 0
};

// Runs `fn` after `delay`, or earlier with the error of `ctx` when it ends.
using Scheduler = std::function<void(const zv::Context& ctx, std::chrono::nanoseconds delay, std::function<void(Status)> fn)>;

using SubscriptionProvider = std::function<Result<storage::SubscriptionList>(
    const zv::Context& ctx, const std::vector<storage::SubscriptionKey>& keys)>;

struct Settings {
  double Frequency = 1000;             // tokens per second; below 0: no limit
  std::int64_t BurstSize = 10'000;
  std::int64_t MaxConcurrentHandlers = 50'000;
  std::int64_t MaxKeysPerEvent = 10'000;  // an event naming more is refused
};

// The longest event id admitted: the id is in every log line of its event.
inline constexpr std::size_t kMaxEventIdBytes = 256;

struct Dependencies {
  zv::Context app_ctx = zv::Context::Background();  // deliveries run on it; its end drops them
  SubscriptionProvider subscriptions;
  handlers::HandlerFactoryFunction handler_factory;
  Scheduler schedule;
  std::shared_ptr<commons::log::Logger> logger;
  Settings settings;
  std::shared_ptr<platform::ratelimit::PacingClock> clock = platform::ratelimit::SystemPacingClock();
  // Keeps what the factory uses (its client) alive as long as the server.
  std::shared_ptr<void> keep_alive;
};

class EventServer final : public pb::EventResource::Service {
 public:
  explicit EventServer(Dependencies deps);
  // Stops the event pool (events not yet started are dropped).
  ~EventServer() override;

  grpc::Status PostEvent(grpc::ServerContext* call, const pb::Event* event, pb::PostEventReport* report) override;
  // Admits each streamed event as PostEvent does; the report is FAILURE with
  // the first refused id, else OK with the last id.
  grpc::Status PostEvents(grpc::ServerContext* call, grpc::ServerReader<pb::Event>* reader,
                          pb::PostEventReport* report) override;

  // PostEvent's work on the call's context.
  pb::PostEventReport Admit(const zv::Context& call_ctx, const pb::Event& event);
  // Deliveries in progress.
  std::int64_t InProgress() const { return counter_->get(); }
  // Waits until no delivery is in progress or `limit` has passed; true when
  // none is.
  bool WaitIdle(std::chrono::nanoseconds limit) const { return counter_->waitIdle(limit); }

 private:
  class Pacer;

  // `reserved`: what admission added to the count for the event.
  void RunEvent(const zv::Context& ctx, const handlers::SharedEventPtr& event, std::int64_t reserved);
  Status Dispatch(const zv::Context& ctx, const handlers::SharedEventPtr& event, std::int64_t reserved);
  Result<std::vector<handlers::HandlerPtr>> CollectHandlers(const zv::Context& ctx, const pb::Event& event);

  Dependencies deps_;
  std::shared_ptr<handlerCounter> counter_;
  std::shared_ptr<Pacer> pacer_;  // shared with the timers that wake it
  // Logs the outcomes of deliveries; the client's callbacks hold it weakly.
  std::shared_ptr<platform::graphql::TaskPool> reports_;
  platform::graphql::TaskPool events_;  // the first store read may block
};

// Builds the server from the application context ("events" logger, store,
// settings read once) with a webhook handler factory over the two caches.
std::shared_ptr<EventServer> RegisterServices(const appcontext::ContextPtr& ctx,
                                              std::shared_ptr<cache::proxy::Cache> proxy_cache,
                                              std::shared_ptr<cache::baseurl::Cache> base_url_cache);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, UTC.
std::string FormatTriggeredAt(std::chrono::system_clock::time_point t);

}  // namespace zv::event::features::events
