#include "event/features/events/events.h"

#include <algorithm>
#include <deque>

#include "event/features/handlers/webhook/webhook.h"
#include "event/utils/log/log.h"
#include "platform/core/malloc_figures.h"
#include "platform/format/format.h"
#include "platform/format/time_text.h"
#include "platform/grpcutil/chain.h"

namespace zv::event::features::events {

namespace {

constexpr std::size_t kEventThreads = 2;
constexpr std::size_t kMaxQueuedEvents = 10'000;
// Outcomes of deliveries waiting to be logged; past this many a delivery's
// outcome is logged on the client thread that got it.
constexpr std::size_t kMaxQueuedReports = 100'000;

// The keys joined with ",", as much of them as a log line shows.
std::string JoinKeys(const pb::Event& event) {
  std::string out;
  for (int i = 0; i < event.keys_size() && out.size() <= utils::log::kMaxLoggedText; ++i) {
    if (i > 0) out += ",";
    out += event.keys(i);
  }
  return utils::log::Loggable(out);
}

// The first rule the event breaks, or "".
std::string CheckEvent(const pb::Event& event, const Settings& settings) {
  if (event.id().empty()) return "'id' is mandatory";
  if (event.id().size() > kMaxEventIdBytes) return zv::format::Sprintf("'id' is longer than %d bytes", kMaxEventIdBytes);
  if (event.domain().empty()) return "'domain' is mandatory";
  if (event.type().empty()) return "'type' is mandatory";
  if (event.keys().empty()) return "'keys' list cannot be empty";
  if (event.keys_size() > settings.MaxKeysPerEvent) {
    return zv::format::Sprintf("'keys' list names more than %d keys", settings.MaxKeysPerEvent);
  }
  return "";
}

pb::PostEventReport Report(const std::string& id, pb::PostEventReport::Status status) {
  pb::PostEventReport r;
  r.set_eventid(id);
  r.set_status(status);
  return r;
}

}  // namespace

bool handlerCounter::add(std::int64_t n) {
  std::lock_guard lock(mu_);
  count_ = std::max<std::int64_t>(count_ + n, 0);
  peak_ = std::max(peak_, count_);
  if (count_ > 0) return false;
  idle_.notify_all();
  const bool burst = peak_ >= kBurst;
  peak_ = 0;
  return burst;
}

std::int64_t handlerCounter::get() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool handlerCounter::waitIdle(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return count_ == 0; });
}

bool handlerCounter::limitHit(const zv::Context& ctx, commons::log::Logger& logger) const {
  std::lock_guard lock(mu_);
  logger.Debugfc(ctx, "Concurrently executing handlers count: %v", count_);
  return count_ > limit_;
}

bool handlerCounter::admit(const zv::Context& ctx, commons::log::Logger& logger, std::int64_t deliveries) {
  std::lock_guard lock(mu_);
  logger.Debugfc(ctx, "Concurrently executing handlers count: %v", count_);
  if (count_ > limit_) return false;
  count_ += deliveries;
  peak_ = std::max(peak_, count_);
  return true;
}

std::string FormatTriggeredAt(std::chrono::system_clock::time_point t) {
  return zv::format::TimeWithFraction(t, true, "%Y-%m-%dT%H:%M:%S", "Z");
}

// Starts the deliveries of the events in progress, one token of the bucket
// each, taking the events in turns: a turn starts the next delivery of the
// event in front and puts that event at the back while it has more. One
// caller at a time runs the loop; the others only queue their event. A wait
// for a token is one timer for the whole queue, so starting N deliveries
// costs N turns whatever the events hold.
class EventServer::Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  struct Job {
    zv::Context ctx = zv::Context::Background();  // the event's, with its log values
    handlers::SharedEventPtr event;
    std::vector<handlers::HandlerPtr> handlers;
    std::size_t next = 0;  // the first not started
  };

  Pacer(zv::Context app_ctx, std::shared_ptr<platform::ratelimit::TokenBucket> limiter, Scheduler schedule,
        std::shared_ptr<handlerCounter> counter, std::shared_ptr<commons::log::Logger> logger,
        std::weak_ptr<platform::graphql::TaskPool> reports)
      : app_ctx_(std::move(app_ctx)),
        limiter_(std::move(limiter)),
        schedule_(std::move(schedule)),
        counter_(std::move(counter)),
        logger_(std::move(logger)),
        reports_(std::move(reports)) {}

  // Queues the deliveries of one event; they may start before this returns.
  void Add(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mu_);
      ring_.push_back(std::move(job));
      if (pumping_) return;
      pumping_ = true;
    }
    Pump(false);
  }

 private:
  struct Turn {
    std::shared_ptr<Job> job;
    handlers::HandlerPtr handler;
  };

  // The next delivery in turn. mu_ is held and ring_ is not empty.
  Turn TakeLocked() {
    auto job = std::move(ring_.front());
    ring_.pop_front();
    Turn turn{job, std::move(job->handlers[job->next++])};
    if (job->next < job->handlers.size()) ring_.push_back(std::move(job));
    return turn;
  }

  // Starts deliveries while tokens are there; `due`: the wait for a token
  // reserved earlier is over.
  void Pump(bool due) {
    for (;;) {
      Turn turn;
      Status waited = Ok();
      {
        std::unique_lock lock(mu_);
        if (ring_.empty()) {
          pumping_ = false;
          return;
        }
        if (!due) {
          auto wait = limiter_->Reserve();
          if (!wait) {
            waited = Fail(wait.error());
          } else if (wait->count() > 0) {
            lock.unlock();
            schedule_(app_ctx_, *wait, [self = shared_from_this()](Status st) { self->Woken(std::move(st)); });
            return;  // still pumping: the timer goes on
          }
        }
        due = false;
        turn = TakeLocked();
      }
      Start(turn, std::move(waited));
    }
  }

  void Woken(Status st) {
    if (st) return Pump(true);
    // The service stops: nothing left is started.
    for (;;) {
      Turn turn;
      {
        std::lock_guard lock(mu_);
        if (ring_.empty()) {
          pumping_ = false;
          return;
        }
        turn = TakeLocked();
      }
      Start(turn, st);
    }
  }

  void Start(const Turn& turn, Status waited) {
    const zv::Context ctx = utils::log::WithMdcMultiValues(turn.job->ctx, {{"event_handler", turn.handler->GetName()}});
    if (waited) {
      if (auto err = ctx.Err()) waited = Fail(*err);
    }
    if (!waited) {
      logger_->Warningfc(ctx, "Rate limiting failed: %s", utils::log::LoggableError(waited.error()));
      (void)counter_->dec();  // a delivery that never ran freed nothing worth giving back
      return;
    }
    turn.handler->Handle(ctx, logger_, turn.job->event,
                         [ctx, counter = counter_, logger = logger_, reports = reports_](Status st) {
      auto report = [ctx, counter, logger, st = std::move(st)] {
        if (!st) {
          logger->Warningfc(ctx, "Handler failed: %s", utils::log::LoggableError(st.error()));
        } else {
          logger->Debugfc(ctx, "Handler was successful");
        }
        // A burst leaves its freed memory with the allocator otherwise.
        if (counter->dec()) platform::ReturnFreeMemory();
      };
      // Off the client's thread, whose timers must not wait for log lines
      // when thousands of deliveries end at once.
      if (auto pool = reports.lock(); pool && pool->Run(report)) return;
      report();
    });
  }

  const zv::Context app_ctx_;
  const std::shared_ptr<platform::ratelimit::TokenBucket> limiter_;
  const Scheduler schedule_;
  const std::shared_ptr<handlerCounter> counter_;
  const std::shared_ptr<commons::log::Logger> logger_;
  const std::weak_ptr<platform::graphql::TaskPool> reports_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Job>> ring_;  // GUARDED_BY(mu_): events with deliveries not started
  bool pumping_ = false;                   // GUARDED_BY(mu_): a caller or a timer runs Pump
};

EventServer::EventServer(Dependencies deps)
    : deps_(std::move(deps)),
      counter_(std::make_shared<handlerCounter>(deps_.settings.MaxConcurrentHandlers)),
      reports_(std::make_shared<platform::graphql::TaskPool>(1, kMaxQueuedReports)),
      events_(kEventThreads, kMaxQueuedEvents) {
  const auto& s = deps_.settings;
  if (s.Frequency < 0) {
    deps_.logger->Warningfc(deps_.app_ctx, "Rate limiting is disabled");
  } else {
    deps_.logger->Debugfc(deps_.app_ctx, "Rate limiting is enabled (rate: %v, burst: %v)", s.Frequency, s.BurstSize);
  }
  pacer_ = std::make_shared<Pacer>(
      deps_.app_ctx, std::make_shared<platform::ratelimit::TokenBucket>(s.Frequency, s.BurstSize, deps_.clock),
      deps_.schedule, counter_, deps_.logger, reports_);
}

EventServer::~EventServer() {
  events_.Stop();
  reports_->Stop();  // outcomes still queued are not logged
}

grpc::Status EventServer::PostEvent(grpc::ServerContext* call, const pb::Event* event, pb::PostEventReport* report) {
  *report = Admit(platform::grpcutil::CurrentCallContext(call, deps_.app_ctx), *event);
  return grpc::Status::OK;
}

grpc::Status EventServer::PostEvents(grpc::ServerContext* call, grpc::ServerReader<pb::Event>* reader,
                                     pb::PostEventReport* report) {
  const zv::Context ctx = platform::grpcutil::CurrentCallContext(call, deps_.app_ctx);
  std::optional<pb::PostEventReport> refused;
  pb::PostEventReport last = Report("", pb::PostEventReport::OK);
  pb::Event event;
  while (reader->Read(&event)) {
    last = Admit(ctx, event);
    if (last.status() != pb::PostEventReport::OK && !refused) refused = last;
  }
  *report = refused ? *refused : last;
  return grpc::Status::OK;
}

pb::PostEventReport EventServer::Admit(const zv::Context& call_ctx, const pb::Event& event) {
  auto& log = *deps_.logger;
  if (log.Enabled(commons::log::Level::kDebug)) {
    log.Debugfc(call_ctx, "Received event: id=%s domain=%s eventType=%s keys=%s", utils::log::Loggable(event.id()),
                utils::log::Loggable(event.domain()), utils::log::Loggable(event.type()), JoinKeys(event));
  }
  const commons::log::Mdc values{{"event_id", utils::log::Loggable(event.id())},
                                 {"event_triggered_at", FormatTriggeredAt(std::chrono::system_clock::now())}};
  const zv::Context ctx = utils::log::WithMdcMultiValues(call_ctx, values);
  if (std::string problem = CheckEvent(event, deps_.settings); !problem.empty()) {
    log.Warningfc(ctx, "Event is rejected because of a validation error: %v", problem);
    return Report(event.id(), pb::PostEventReport::FAILURE);
  }
  // Each key is at least one delivery to come: they count from now on, not
  // only once the event's task has found its subscriptions.
  const std::int64_t reserved = event.keys_size();
  if (!counter_->admit(ctx, log, reserved)) {
    log.Warningfc(ctx, "Event is rejected because the service is overflowed with events");
    return Report(event.id(), pb::PostEventReport::FAILURE);
  }
  const zv::Context task_ctx = utils::log::WithMdcMultiValues(deps_.app_ctx, values);
  // The one copy of the event; its deliveries share it.
  auto shared = std::make_shared<const handlers::SharedEvent>(event);
  if (!events_.Run([this, task_ctx, shared, reserved] { RunEvent(task_ctx, shared, reserved); })) {
    counter_->add(-reserved);
    log.Warningfc(ctx, "Event is rejected because the service is overflowed with events");
    return Report(event.id(), pb::PostEventReport::FAILURE);
  }
  log.Debugfc(ctx, "Event processing triggered, returning OK status to the client");
  return Report(event.id(), pb::PostEventReport::OK);
}

void EventServer::RunEvent(const zv::Context& ctx, const handlers::SharedEventPtr& event, std::int64_t reserved) {
  if (auto st = Dispatch(ctx, event, reserved); !st) {
    deps_.logger->Warningfc(ctx, "Event propagation triggered with errors: %s", utils::log::LoggableError(st.error(), true));
  } else {
    deps_.logger->Debugfc(ctx, "Event propagation triggered successfully");
  }
}

Status EventServer::Dispatch(const zv::Context& ctx, const handlers::SharedEventPtr& event, std::int64_t reserved) {
  auto handlers = CollectHandlers(ctx, event->Get());
  if (!handlers) {
    counter_->add(-reserved);
    return Fail(handlers.error());
  }
  deps_.logger->Debugfc(ctx, "Found %d handler(s)", handlers->size());
  // From the keys to the deliveries the event really has.
  counter_->add(static_cast<std::int64_t>(handlers->size()) - reserved);
  if (handlers->empty()) {
    deps_.logger->Warningfc(ctx, "No handlers for event, event dropped");
    return Ok();
  }
  handlers->front()->Prepare(*event);
  auto job = std::make_shared<Pacer::Job>();
  job->ctx = ctx;
  job->event = event;
  job->handlers = std::move(*handlers);
  pacer_->Add(std::move(job));
  return Ok();
}

Result<std::vector<handlers::HandlerPtr>> EventServer::CollectHandlers(const zv::Context& ctx, const pb::Event& event) {
  auto& log = *deps_.logger;
  const std::vector<storage::SubscriptionKey> keys(event.keys().begin(), event.keys().end());
  auto subscriptions = deps_.subscriptions(ctx, keys);
  if (!subscriptions) return Fail(subscriptions.error());
  if (subscriptions->size() < keys.size()) log.Debugfc(ctx, "Some subscription were not found");
  std::vector<handlers::HandlerPtr> out;
  for (const auto& s : *subscriptions) {
    if (!s->Enabled) {
      log.Debugfc(ctx, "Subscription %s is disabled", utils::log::Loggable(s->Key));
      continue;
    }
    log.Debugfc(ctx, "Subscription %s has %d handler(s)", utils::log::Loggable(s->Key), s->Handlers.size());
    for (const auto& record : s->Handlers) {
      auto h = deps_.handler_factory(s->Key, record);
      if (!h) {
        log.Warningfc(ctx, "Subscription %s has an unexpected handler: %s", utils::log::Loggable(s->Key),
                     utils::log::LoggableError(h.error()));
        continue;
      }
      out.push_back(std::move(*h));
    }
  }
  return out;
}

std::shared_ptr<EventServer> RegisterServices(const appcontext::ContextPtr& ctx,
                                              std::shared_ptr<cache::proxy::Cache> proxy_cache,
                                              std::shared_ptr<cache::baseurl::Cache> base_url_cache) {
  auto logger = ctx->LoggerFactory()->GetLogger("events");
  auto factory = handlers::webhook::NewHandlerFactory(handlers::webhook::NewConfigHolder(ctx->Config()),
                                                      ctx->NodeInfo(), std::move(proxy_cache),
                                                      std::move(base_url_cache), logger);
  const auto cfg = ctx->Config()->Get().Event.RateLimit;
  Dependencies deps;
  deps.app_ctx = ctx->Inner();
  auto store = ctx->Datastore();
  deps.subscriptions = [store](const zv::Context& c, const std::vector<storage::SubscriptionKey>& keys)
      -> Result<storage::SubscriptionList> {
    if (!store) return Fail(Error("the subscription store is not ready"));
    return store->GetByKeys(c, keys);
  };
  deps.handler_factory = [f = factory.get()](const storage::SubscriptionKey& key, const storage::WebhookHandler& record) {
    return f->CreateHandler(key, record);
  };
  // The client's timers; borrowed, as the server keeps the factory.
  deps.schedule = [client = factory->Client().get()](const zv::Context& c, std::chrono::nanoseconds d,
                                                     std::function<void(Status)> fn) {
    client->Schedule(c, d, std::move(fn));
  };
  deps.logger = logger;
  deps.settings = Settings{cfg.Frequency, cfg.BurstSize, cfg.MaxConcurrentHandlers, cfg.MaxKeysPerEvent};
  deps.keep_alive = factory;
  return std::make_shared<EventServer>(std::move(deps));
}

}  // namespace zv::event::features::events
