// The proxy engine handler: builds the engine's global configuration, starts
// the engine with its three entry points and the router's REST API on "api",
// routes the engine's log and request log into the router's loggers, waits
// for the first configuration, checks the entry points' health and stops the
// engine after the local services have said goodbye.
//
// One per process; Start and Stop come from the start-up and cancellation
// tasks, CheckHealth from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commons/newrelic/agent.h"
#include "platform/gantry/server.h"

#include "router/server/appcontext/appcontext.h"
#include "router/server/appcontext/entrypoint.h"
#include "router/server/gantry/globalconfig.h"
#include "router/server/rest/rest.h"

namespace zv::router::server::gantry {

// The APM metric name of a request: the first endpoint prefix the path
// begins with, else the path's first segment, else "UNMAPPED_ENDPOINT".
std::function<std::string(std::string_view method, std::string_view path)> createNewRelicMetricNameGenerator(
    std::vector<std::string> prefixes);

// Makes each request of the engine an APM transaction of the application
// installed last, named by its metric-name function; with none installed
// requests pass unrecorded. Install and Clear may run while requests do: a
// request is recorded whole by the application it started with.
class NewRelicRequests : public std::enable_shared_from_this<NewRelicRequests> {
 public:
  using MetricName = std::function<std::string(std::string_view method, std::string_view path)>;
  void Install(std::shared_ptr<commons::newrelic::Application> app, MetricName metric_name);
  void Clear();
  // The engine's request observer over this object.
  platform::gantry::RequestObserver Observer();

 private:
  struct Target {
    std::shared_ptr<commons::newrelic::Application> app;
    MetricName metric_name;
  };
  std::atomic<std::shared_ptr<const Target>> target_;
  // Whether target_ may be set: the request path reads this flag, not the
  // shared pointer (whose atomic load takes a lock), while none is installed.
  std::atomic<bool> installed_{false};
};

// The ping URL of a local entry point ("http://<address>/router/api/v1/system/ping").
zv::Result<std::string> localHealthCheckUrl(const std::string& address);
// The ping URL of the external entry point as other nodes reach it.
std::string externalHealthCheckUrl(const utils::configmodel::Config& config, bool external_tls);

// Per entry point ("name (address)"), the error of its probe or none.
struct checkIsRunningError {
  std::vector<std::pair<std::string, std::optional<zv::Error>>> entries;
  std::string Error() const;
  service::health::healthmodel::Info ToHealthInfo(const std::map<std::string, std::string>& addresses) const;
};

class Haendler : public appcontext::EntrypointHandler {
 public:
  virtual service::health::healthmodel::Info checkHealth(const zv::Context& ctx) = 0;
  virtual void Stop(const zv::Context& ctx) = 0;
  // The engine's bound port of an entry point, 0 when not running.
  virtual uint16_t Port(std::string_view entry_point) const = 0;
};

// Panics (ends the start) when the configuration cannot be built.
std::shared_ptr<Haendler> NewHaendler(const appcontext::Context& app_ctx,
                                      std::shared_ptr<rest::Handler> rest_handler);

}  // namespace zv::router::server::gantry
