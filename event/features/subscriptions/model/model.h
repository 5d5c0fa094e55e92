// A subscription as the REST API carries it, its JSON reader and writer, the
// conversion to and from the stored record, and the validator of create and
// update bodies. Values; the validator is safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/log/logger.h"
#include "event/storage/subscription.h"
#include "event/utils/jsonschema/jsonschema.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::event::features::subscriptions::model {

struct httpHeader {
  std::string Name;
  std::string Value;
  bool operator==(const httpHeader&) const = default;
};

struct webhookHandler {
  std::string HandlerType = "webhook";
  std::string Url;
  std::string Secret;
  std::string Proxy;  // left out of answers when empty
  std::vector<httpHeader> CustomHttpHeaders;  // left out of answers when empty
  bool operator==(const webhookHandler&) const = default;
};

struct eventFilter {
  std::string Domain;
  std::optional<std::vector<std::string>> EventTypes;  // absent: null
  nlohmann::json Criteria;                             // null when absent
  bool operator==(const eventFilter&) const = default;
};

struct subscription {
  storage::SubscriptionKey Key;
  std::string Description;  // left out of answers when empty
  bool Enabled = true;      // a body without "enabled" means enabled
  eventFilter EventFilter;
  std::optional<std::vector<webhookHandler>> Handlers;  // absent: null
  bool operator==(const subscription&) const = default;
};

// The outcome of testing one event type against a subscription's webhooks.
struct testReport {
  std::string EventType;
  std::string Result;
  std::string Message;
  std::string HttpResponseStatus;    // left out when empty
  std::vector<std::string> Details;  // left out when empty
};

// The text the REST form shows for a secret that is set.
inline constexpr std::string_view kMaskedSecret = "*****";

// Reads a request body. Fails on JSON that is malformed or nested deeper than
// jsonschema::kMaxJsonDepth, a member of the wrong type, or a handler that is
// not a webhook ("invalid handler").
Result<subscription> ReadSubscription(std::string_view body);
// Keys in the order key, description, enabled, event_filter, handlers.
nlohmann::ordered_json WriteSubscription(const subscription& s);
nlohmann::ordered_json WriteTestReport(const testReport& r);

// The record to store: the REST secret becomes the clear-text secret, which
// the store encrypts. An empty key fails with "Cannot convert nil".
Result<storage::Subscription> mapToStorage(const subscription& s);
// The REST form of a stored record; a secret that is set shows as "*****".
Result<subscription> mapToSubscription(const storage::Subscription& s);

// Validates create bodies against "subscription" and update bodies against
// "update_subscription".
class SubscriptionValidator {
 public:
  SubscriptionValidator(std::shared_ptr<commons::log::Logger> logger,
                        std::shared_ptr<const utils::jsonschema::JsonValidator> validator,
                        std::shared_ptr<const utils::jsonschema::CompiledSchema> create,
                        std::shared_ptr<const utils::jsonschema::CompiledSchema> update)
      : logger_(std::move(logger)), validator_(std::move(validator)), create_(std::move(create)),
        update_(std::move(update)) {}
  Status ValidateSubscriptionRequest(const zv::Context& ctx, std::string_view body) const;
  Status ValidateUpdateRequest(const zv::Context& ctx, std::string_view body) const;

 private:
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<const utils::jsonschema::JsonValidator> validator_;
  std::shared_ptr<const utils::jsonschema::CompiledSchema> create_, update_;
};

// Compiles "/subscription", then "/update_subscription"; the first failure
// is returned.
Result<std::shared_ptr<SubscriptionValidator>> NewSubscriptionJsonValidator(
    std::shared_ptr<commons::log::Logger> logger, std::shared_ptr<const utils::jsonschema::JsonValidator> validator);

}  // namespace zv::event::features::subscriptions::model
