// The operational handlers of the metadata service: the health ping, the
// service id, the support bundle (system_handler), the metrics text
// (metrics_handler) and the API description with its viewer
// (swagger_handler). Each is built once at start and shared by every request
// task.
#pragma once

#include <memory>

#include "commons/rest/handler_context.h"
#include "metadata/base/metrics/metric_service.h"
#include "metadata/common/context/container/container.h"
#include "metadata/model/server/server.h"
#include "metadata/services/system/system_service.h"
#include "platform/http/server/handler.h"

namespace zv::metadata::rest::handlers {

using common::context::container::AppContainer;
using commons::rest::HandlerContext;

class SystemHandler {
 public:
  virtual ~SystemHandler() = default;
  // 200 "OK" while the database answers, else 503 "Service is unavailable".
  virtual void Ping(HandlerContext& c) = 0;
  // 200 with this service's id as text.
  virtual void ServiceId(HandlerContext& c) = 0;
  // Makes the bundle named by the path's id for the service and node of the
  // request headers and streams it; the archive is removed once sent.
  virtual void SupportBundle(HandlerContext& c) = 0;
};

class MetricsHandler {
 public:
  virtual ~MetricsHandler() = default;
  // 200 with the metrics text (empty while metrics are off).
  virtual void Get(HandlerContext& c) = 0;
};

class SwaggerHandler {
 public:
  virtual ~SwaggerHandler() = default;
  // Serves "/api-docs/<file>": the description for paths ending ".yaml",
  // else the viewer.
  virtual void GetDocumentation(HandlerContext& c, platform::http::Request& r, platform::http::ResponseWriter& w) = 0;
};

std::shared_ptr<SystemHandler> NewSystemHandler(const AppContainer& container,
                                                std::shared_ptr<services::system::SystemService> system_service);
std::shared_ptr<MetricsHandler> NewMetricsHandler(const AppContainer& container,
                                                  std::shared_ptr<base::metrics::MetricService> metric_service);
// Logs at panic level (start-up ends) when the viewer or the description
// files cannot be opened.
std::shared_ptr<SwaggerHandler> NewSwaggerHandler(const AppContainer& container);

// The support-bundle parameters before the body is read: configuration,
// logs from the day before `now` to the day of `now` (local time), system
// information, one thread dump without interval.
model::server::BundleParameters defaultSupportBundleRequest(std::chrono::system_clock::time_point now);

}  // namespace zv::metadata::rest::handlers
