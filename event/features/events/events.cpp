#include "event/features/events/events.h"


#include "event/features/handlers/webhook/webhook.h"
#include "event/utils/log/log.h"
#include "platform/format/format.h"
#include "platform/format/time_text.h"
#include "platform/grpcutil/chain.h"

namespace zv::event::features::events {

namespace {

constexpr std::size_t kEventThreads = 2;
constexpr std::size_t kMaxQueuedEvents = 10'000;

std::string JoinKeys(const pb::Event& event) {
  std::string out;
  for (int i = 0; i < event.keys_size(); ++i) {
    if (i > 0) out += ",";
    out += event.keys(i);
  }
  return out;
}

// The first rule the event breaks, or "".
std::string CheckEvent(const pb::Event& event) {
  if (event.id().empty()) return "'id' is mandatory";
  if (event.domain().empty()) return "'domain' is mandatory";
  if (event.type().empty()) return "'type' is mandatory";
  if (event.keys().empty()) return "'keys' list cannot be empty";
  return "";
}

pb::PostEventReport Report(const std::string& id, pb::PostEventReport::Status status) {
  pb::PostEventReport r;
  r.set_eventid(id);
  r.set_status(status);
  return r;
}

}  // namespace

void handlerCounter::inc() {
  std::lock_guard lock(mu_);
  ++count_;
}

void handlerCounter::dec() {
  std::lock_guard lock(mu_);
  if (count_ > 0) --count_;
}

std::int64_t handlerCounter::get() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool handlerCounter::limitHit(const zv::Context& ctx, commons::log::Logger& logger) const {
  std::lock_guard lock(mu_);
  logger.Debugfc(ctx, "Concurrently executing handlers count: %v", count_);
  return count_ > limit_;
}

std::string FormatTriggeredAt(std::chrono::system_clock::time_point t) {
  return zv::format::TimeWithFraction(t, true, "%Y-%m-%dT%H:%M:%S", "Z");
}

EventServer::EventServer(Dependencies deps)
    : deps_(std::move(deps)),
      counter_(std::make_shared<handlerCounter>(deps_.settings.MaxConcurrentHandlers)),
      events_(kEventThreads, kMaxQueuedEvents) {
  const auto& s = deps_.settings;
  if (s.Frequency < 0) {
    deps_.logger->Warningfc(deps_.app_ctx, "Rate limiting is disabled");
  } else {
    deps_.logger->Debugfc(deps_.app_ctx, "Rate limiting is enabled (rate: %v, burst: %v)", s.Frequency, s.BurstSize);
  }
  limiter_ = std::make_shared<platform::ratelimit::TokenBucket>(s.Frequency, s.BurstSize, deps_.clock);
}

EventServer::~EventServer() { events_.Stop(); }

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
  log.Debugfc(call_ctx, "Received event: id=%s domain=%s eventType=%s keys=%s", event.id(), event.domain(),
              event.type(), JoinKeys(event));
  const commons::log::Mdc values{{"event_id", event.id()},
                                 {"event_triggered_at", FormatTriggeredAt(std::chrono::system_clock::now())}};
  const zv::Context ctx = utils::log::WithMdcMultiValues(call_ctx, values);
  if (std::string problem = CheckEvent(event); !problem.empty()) {
    log.Warningfc(ctx, "Event is rejected because of a validation error: %v", problem);
    return Report(event.id(), pb::PostEventReport::FAILURE);
  }
  if (counter_->limitHit(ctx, log)) {
    log.Warningfc(ctx, "Event is rejected because the service is overflowed with events");
    return Report(event.id(), pb::PostEventReport::FAILURE);
  }
  const zv::Context task_ctx = utils::log::WithMdcMultiValues(deps_.app_ctx, values);
  if (!events_.Run([this, task_ctx, event] { RunEvent(task_ctx, event); })) {
    log.Warningfc(ctx, "Event is rejected because the service is overflowed with events");
    return Report(event.id(), pb::PostEventReport::FAILURE);
  }
  log.Debugfc(ctx, "Event processing triggered, returning OK status to the client");
  return Report(event.id(), pb::PostEventReport::OK);
}

void EventServer::RunEvent(const zv::Context& ctx, const pb::Event& event) {
  if (auto st = Dispatch(ctx, event); !st) {
    deps_.logger->Warningfc(ctx, "Event propagation triggered with errors: %+v", st.error());
  } else {
    deps_.logger->Debugfc(ctx, "Event propagation triggered successfully");
  }
}

Status EventServer::Dispatch(const zv::Context& ctx, const pb::Event& event) {
  auto handlers = CollectHandlers(ctx, event);
  if (!handlers) return Fail(handlers.error());
  deps_.logger->Debugfc(ctx, "Found %d handler(s)", handlers->size());
  if (handlers->empty()) {
    deps_.logger->Warningfc(ctx, "No handlers for event, event dropped");
    return Ok();
  }
  for (auto& h : *handlers) StartHandler(ctx, std::move(h), event);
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
      log.Debugfc(ctx, "Subscription %s is disabled", s->Key);
      continue;
    }
    log.Debugfc(ctx, "Subscription %s has %d handler(s)", s->Key, s->Handlers.size());
    for (const auto& record : s->Handlers) {
      auto h = deps_.handler_factory(s->Key, record);
      if (!h) {
        log.Warningfc(ctx, "Subscription %s has an unexpected handler: %v", s->Key, h.error());
        continue;
      }
      out.push_back(std::move(*h));
    }
  }
  return out;
}

void EventServer::StartHandler(const zv::Context& event_ctx, handlers::HandlerPtr handler, const pb::Event& event) {
  counter_->inc();
  const zv::Context ctx = utils::log::WithMdcMultiValues(event_ctx, {{"event_handler", handler->GetName()}});
  auto counter = counter_;
  auto logger = deps_.logger;
  auto run = [ctx, counter, logger, handler, event](Status waited) {
    if (!waited) {
      logger->Warningfc(ctx, "Rate limiting failed: %v", waited.error());
      return counter->dec();
    }
    handler->Handle(ctx, logger, event, [ctx, counter, logger](Status st) {
      if (!st) {
        logger->Warningfc(ctx, "Handler failed: %v", st.error());
      } else {
        logger->Debugfc(ctx, "Handler was successful");
      }
      counter->dec();
    });
  };
  if (auto err = ctx.Err()) return run(Fail(*err));
  auto wait = limiter_->Reserve();
  if (!wait) return run(Fail(wait.error()));
  if (wait->count() == 0) return run(Ok());
  deps_.schedule(ctx, *wait, std::move(run));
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
  deps.settings = Settings{cfg.Frequency, cfg.BurstSize, cfg.MaxConcurrentHandlers};
  deps.keep_alive = factory;
  return std::make_shared<EventServer>(std::move(deps));
}

}  // namespace zv::event::features::events
