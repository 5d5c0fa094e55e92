// Webhook delivery: the handler factory, the client all webhook calls of one
// factory share, and the handler that POSTs an event as JSON to a
// subscription's URL, with its secret and custom headers, through the proxy
// it names (or the platform's default), retrying transport errors and 5xx
// answers.
//
// A factory and its client are safe to share between threads; a handler is
// used by one task at a time. Every wait (the time-out, the pauses between
// attempts) is a timer on the client's loops: no thread waits for a delivery.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "event/cache/baseurl/baseurl.h"
#include "event/cache/proxy/proxy.h"
#include "event/config/config.h"
#include "event/features/handlers/base/handler_base.h"
#include "event/utils/nodeinfo/nodeinfo.h"
#include "platform/http/client/async_client.h"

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

// The body of one delivery: {"domain","event_type","data","zvp_origin"},
// "zvp_origin" left out while `base_url` is empty. `payload` must be a JSON
// object or null; "data" is written again with its keys sorted, integers
// exact, other numbers in the fewest digits that read back as the same
// double ({"z":1.0} as {"z":1}, 1e-7, 1e+21) and <, >, & escaped. A
// payload nested deeper than 10,000 levels is refused.
Result<std::string> BuildBody(const std::string& domain, const std::string& event_type, const std::string& payload,
                              const std::string& base_url);

// The client every handler of one factory shares: an AsyncClient on a few
// threads that adds the service's headers to each request.
class WebhookClient {
 public:
  WebhookClient(platform::http::ClientOptions options, std::size_t threads, utils::nodeinfo::HolderPtr node_info,
                std::shared_ptr<commons::log::Logger> logger);
  // Sends `request` (headers of the service set on it); `done` runs once.
  // The request is not copied: it must stay unchanged until `done` runs,
  // and can then be sent again.
  void Do(const zv::Context& ctx, std::shared_ptr<platform::http::ClientRequest> request,
          platform::http::AsyncClient::Callback done);
  // Runs `fn` after `delay`, earlier with an error when `ctx` ends or the
  // client closes.
  void Schedule(const zv::Context& ctx, std::chrono::nanoseconds delay, std::function<void(Status)> fn);
  // Calls in flight.
  std::size_t InFlight() const { return client_.InFlight(); }

 private:
  platform::http::AsyncClient client_;
  utils::nodeinfo::HolderPtr node_info_;
  std::shared_ptr<commons::log::Logger> logger_;
};

std::shared_ptr<WebhookClient> NewWebHookClient(std::int64_t max_idle_connections,
                                                std::int64_t max_idle_connections_per_host, bool tls_insecure,
                                                std::chrono::nanoseconds timeout, utils::nodeinfo::HolderPtr node_info,
                                                std::shared_ptr<commons::log::Logger> logger);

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
