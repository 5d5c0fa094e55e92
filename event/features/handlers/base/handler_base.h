// What every kind of delivery handler offers: the dispatcher runs one for
// each stored handler record of a subscription an event names, and the
// subscriptions API tests one. Webhooks are the only kind.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/event/event/event.pb.h"
#include "commons/log/logger.h"
#include "event/storage/subscription.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::event::features::handlers {

using Event = ::com::zorvik::event::v1::event::Event;

// One admitted event as all its deliveries share it: the event, fixed at
// admission, and the body the deliveries send, derived from it once. Safe to
// share between threads; held through a shared_ptr, so that an event named
// by many subscriptions (or one many times) is in memory once.
class SharedEvent {
 public:
  explicit SharedEvent(Event event) : event_(std::move(event)) {}
  SharedEvent(const SharedEvent&) = delete;
  SharedEvent& operator=(const SharedEvent&) = delete;

  const Event& Get() const { return event_; }

  using Body = std::shared_ptr<const std::string>;
  // The body `build` makes of the event: the first caller builds it, every
  // other (on any thread) waits for it and gets the same text or error.
  const Result<Body>& SharedBody(const std::function<Result<std::string>(const Event&)>& build) const;

 private:
  const Event event_;
  mutable std::once_flag built_;
  mutable Result<Body> body_;  // set once, under built_
};

using SharedEventPtr = std::shared_ptr<const SharedEvent>;

struct EventType {
  std::string Id;
  std::string SamplePayload;  // JSON text of a sample event of the type
};

struct TestEvent {
  std::string Domain;
  std::vector<EventType> EventTypes;
};

using ResultType = std::string;
inline constexpr std::string_view kResultSuccess = "success";
inline constexpr std::string_view kResultFailure = "failure";

struct TestReport {
  std::string EventType;
  ResultType Result;
  std::string Message;
  std::string HttpResponseStatus;  // the receiver's status line, when it answered
  std::vector<std::string> Details;
};

// One handler record made runnable for one event. Used by one task at a time.
class Handler {
 public:
  using Done = std::function<void(Status)>;
  virtual ~Handler() = default;
  // The display name for log lines (FormatHandlerName).
  virtual std::string GetName() const = 0;
  // Derives now what Handle of any handler of this kind sends for `event`
  // (the body), so that no delivery builds it on a loop of the client.
  virtual void Prepare(const SharedEvent& event) const = 0;
  // Delivers `event`, which the handler keeps only as long as it needs it.
  // Returns at once; `done` runs exactly once with the outcome, on a thread
  // of the handler's client or the caller's. Waits hold no thread.
  virtual void Handle(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger, SharedEventPtr event,
                      Done done) = 0;
  // Sends one sample per event type, without retries, and reports each in
  // the given order. Blocks the caller.
  virtual std::vector<TestReport> Test(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                                       const TestEvent& event) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// Turns a stored handler record of the subscription `key` into a handler.
using HandlerFactoryFunction =
    std::function<Result<HandlerPtr>(const storage::SubscriptionKey& key, const storage::WebhookHandler& record)>;

// "key.type(target)"; a target over 50 bytes is cut to 47 and "...", a key
// as log lines cut outside text.
std::string FormatHandlerName(std::string_view key, std::string_view type, std::string_view target);

}  // namespace zv::event::features::handlers
