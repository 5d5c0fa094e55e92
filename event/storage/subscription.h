// The stored form of a webhook subscription: which events of one domain go
// to which webhooks. Records are values; the store shares them read-only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zv::event::storage {

// Keys compare byte for byte.
using SubscriptionKey = std::string;

struct HttpHeader {
  std::string Name;
  std::string Value;
  bool operator==(const HttpHeader&) const = default;
};

struct WebhookHandler {
  std::string Url;
  // The secret encrypted with the master key; empty when there is none.
  std::string Secret;
  // The secret in clear: from the REST form, or filled by the store when it
  // reads the record. Never stored.
  std::string ClearTextSecret;
  // The key of an outbound proxy; empty for none.
  std::string Proxy;
  std::vector<HttpHeader> CustomHttpHeaders;
  bool operator==(const WebhookHandler&) const = default;
};

struct EventFilter {
  std::string Domain;
  std::optional<std::vector<std::string>> EventTypes;  // absent: null
  nlohmann::json Criteria;                             // null when absent
  bool operator==(const EventFilter&) const = default;
};

struct Subscription {
  SubscriptionKey Key;
  std::string Description;
  bool Enabled = false;
  storage::EventFilter EventFilter;
  // Webhooks are the only kind of handler.
  std::vector<WebhookHandler> Handlers;
  bool operator==(const Subscription&) const = default;
};

using SubscriptionPtr = std::shared_ptr<const Subscription>;
using SubscriptionList = std::vector<SubscriptionPtr>;

}  // namespace zv::event::storage
