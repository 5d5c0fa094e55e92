#include "event/features/handlers/webhook/client.h"

#include <algorithm>

#include "event/httpclient/httpclient.h"

namespace zv::event::features::handlers::webhook {

namespace http = platform::http;

namespace {

constexpr std::size_t kClientThreads = 2;
// Connections to one receiver at a time on each client thread; more
// deliveries to it wait for one (their time-out still holds). libcurl walks
// a host's connections for every call it starts and every connection it
// closes: thousands to one receiver made each of those cost milliseconds,
// and every time-out on the thread fired late.
constexpr std::size_t kConnectionsPerReceiver = 512;

}  // namespace

WebhookClient::WebhookClient(http::ClientOptions options, std::size_t threads, utils::nodeinfo::HolderPtr node_info,
                             std::shared_ptr<commons::log::Logger> logger)
    : client_(std::move(options), threads), node_info_(std::move(node_info)), logger_(std::move(logger)) {}

void WebhookClient::Do(const zv::Context& ctx, std::shared_ptr<http::ClientRequest> request,
                       http::AsyncClient::Callback done) {
  // Setting the same fields again on a retry leaves them as the first
  // attempt sent them, or updates what changed since.
  httpclient::DecorateRequest(ctx, *logger_, node_info_, *request);
  client_.Do(ctx, std::shared_ptr<const http::ClientRequest>(std::move(request)), std::move(done));
}

void WebhookClient::Schedule(const zv::Context& ctx, std::chrono::nanoseconds delay, std::function<void(Status)> fn) {
  client_.Schedule(ctx, delay, std::move(fn));
}

std::shared_ptr<WebhookClient> NewWebHookClient(std::int64_t max_idle_connections, std::int64_t max_idle_connections_per_host,
                                                bool tls_insecure, std::chrono::nanoseconds timeout,
                                                utils::nodeinfo::HolderPtr node_info,
                                                std::shared_ptr<commons::log::Logger> logger) {
  http::ClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  options.connect_timeout = options.timeout.count() > 0 ? std::min(options.timeout, options.connect_timeout)
                                                        : options.connect_timeout;
  options.tls.verify = !tls_insecure;
  options.proxy = http::ProxyOptions::None();  // each request names its own
  // libcurl keeps one idle cache per loop and no per-host idle cap; the
  // smaller of the two settings bounds it.
  const std::int64_t idle = std::min(max_idle_connections, max_idle_connections_per_host);
  options.max_idle_connections = idle > 0 ? static_cast<std::size_t>(idle) : 0;
  options.max_connections_per_host = kConnectionsPerReceiver;
  return std::make_shared<WebhookClient>(std::move(options), kClientThreads, std::move(node_info), std::move(logger));
}

}  // namespace zv::event::features::handlers::webhook
