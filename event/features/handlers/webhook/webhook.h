// Webhook delivery: the handler factory and the handler that POSTs an event
// as JSON (body.h) to a subscription's URL, with its secret and custom
// headers, through the proxy it names (or the platform's default), retrying
// transport errors and 5xx answers, on the factory's client (client.h).
//
// A factory is safe to share between threads; a handler is used by one task
// at a time. Every wait (the time-out, the pauses between attempts) is a
// timer on the client's loops: no thread waits for a delivery.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "event/cache/baseurl/baseurl.h"
#include "event/cache/proxy/proxy.h"
#include "event/config/config.h"
#include "event/features/handlers/base/handler_base.h"
#include "event/features/handlers/webhook/body.h"
#include "event/features/handlers/webhook/client.h"
#include "event/utils/nodeinfo/nodeinfo.h"

namespace zv::event::features::handlers::webhook {

// An answer outside 200-299; the error's text is always
// "Unexpected HTTP response status".
struct UnexpectedHttpStatusReceivedError final : ErrorDetail {
  std::string httpResponseStatus;  // "503 Service Unavailable"
};

// The current webhook settings.
class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual config::WebhookConfig webhookConfig() const = 0;
};

// Reads the holder's current record at every call.
std::shared_ptr<ConfigProvider> NewConfigHolder(std::shared_ptr<config::Holder> holder);

class HandlerFactory {
 public:
  HandlerFactory(std::shared_ptr<ConfigProvider> config, utils::nodeinfo::HolderPtr node_info,
                 std::shared_ptr<cache::proxy::Cache> proxy_cache, std::shared_ptr<cache::baseurl::Cache> base_url_cache,
                 std::shared_ptr<WebhookClient> client);
  // A handler for one stored record; the retry settings are read now. The
  // handler uses the factory's client: the factory must outlive it, and
  // destroying the factory ends the deliveries still running with an error.
  Result<HandlerPtr> CreateHandler(const storage::SubscriptionKey& key, const storage::WebhookHandler& record) const;
  const std::shared_ptr<WebhookClient>& Client() const { return client_; }

 private:
  std::shared_ptr<ConfigProvider> config_;
  utils::nodeinfo::HolderPtr node_info_;
  std::shared_ptr<cache::proxy::Cache> proxy_cache_;
  std::shared_ptr<cache::baseurl::Cache> base_url_cache_;
  std::shared_ptr<WebhookClient> client_;
};

// Reads the webhook settings once and builds the shared client. The caches
// may be null (no proxies, no base URL).
std::shared_ptr<HandlerFactory> NewHandlerFactory(std::shared_ptr<ConfigProvider> config,
                                                  utils::nodeinfo::HolderPtr node_info,
                                                  std::shared_ptr<cache::proxy::Cache> proxy_cache,
                                                  std::shared_ptr<cache::baseurl::Cache> base_url_cache,
                                                  std::shared_ptr<commons::log::Logger> logger);

}  // namespace zv::event::features::handlers::webhook
