// What every kind of delivery handler offers: the dispatcher runs one for
// each stored handler record of a subscription an event names, and the
// subscriptions API tests one. Webhooks are the only kind.
#pragma once

#include <functional>
#include <memory>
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
  // Delivers `event`, read before the call returns. Returns at once; `done`
  // runs exactly once with the outcome, on a thread of the handler's client.
  // Waits hold no thread.
  virtual void Handle(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger, const Event& event,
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

// "key.type(target)"; a target over 50 bytes is cut to 47 and "...".
std::string FormatHandlerName(std::string_view key, std::string_view type, std::string_view target);

}  // namespace zv::event::features::handlers
