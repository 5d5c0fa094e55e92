// The client all webhook calls of one factory share: an AsyncClient on a
// few threads that adds the service's headers to each request, with its
// time-outs and connection bounds set from the webhook settings.
//
// Safe to share between threads. Every wait (the time-out, a pause) is a
// timer on the client's loops: no thread waits for a delivery.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "commons/log/logger.h"
#include "event/utils/nodeinfo/nodeinfo.h"
#include "platform/context/context.h"
#include "platform/http/client/async_client.h"

namespace zv::event::features::handlers::webhook {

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

}  // namespace zv::event::features::handlers::webhook
