#include "metadata/rest/handlers/system_handler.h"

#include <ctime>

#include "accessclient/utils/serviceid/serviceid.h"
#include "metadata/base/assets.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/frame/execute.h"
#include "platform/format/format.h"
#include "platform/http/server/content.h"

namespace zv::metadata::rest::handlers {

// Every handler answers through the execution frame.
using namespace frame;
namespace {

namespace server_models = model::server;
namespace http = platform::http;

// A bundle request body is a few hundred bytes; more is refused as unreadable.
constexpr std::size_t kMaxBundleBody = 64 * 1024;

std::string LocalDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class systemHandler final : public SystemHandler {
 public:
  systemHandler(std::shared_ptr<services::system::SystemService> service, std::shared_ptr<commons::log::Logger> logger,
                std::shared_ptr<base::ConfigBearer> config)
      : systemService(std::move(service)), logger(std::move(logger)), config(std::move(config)) {}

  void Ping(HandlerContext& c) override {
    logger->Tracefc(c.AsContext(), "Received ping");
    if (auto st = systemService->Ping(c.AsContext()); !st) {
      logger->Warningfc(c.AsContext(), "Service is unavailable");
      c.String(503, "Service is unavailable");
      return;
    }
    c.String(200, "OK");
  }

  void ServiceId(HandlerContext& c) override {
    logger->Debugfc(c.AsContext(), "serviceId requested");
    c.String(200, systemService->ServiceId().String());
  }

  void SupportBundle(HandlerContext& c) override {
    std::optional<services::system::Bundle> made;
    const bool written = ExecuteWithoutTransactionReadOnlyQueriesWithRetry(
        *logger, c, GetDefaultBackoff(), [&](const zv::Context& ctx) { return makeBundle(c, ctx, made); });
    if (written && made) systemService->DeleteArchiveQuietly(c.AsContext(), &*made);
  }

 private:
  ExecuteResult makeBundle(HandlerContext& c, const zv::Context& parent, std::optional<services::system::Bundle>& made) {
    auto [ctx, cancel] = zv::WithTimeout(parent, config->Get()->SupportBundle.AggregationTimeout);
    struct Cancel {
      std::function<void()> f;
      ~Cancel() { f(); }
    } cancel_on_exit{cancel};

    const std::string id = c.Param("id");
    if (id.empty()) return Failure(400, kCouldNotParse, WrapErrors(std::nullopt, "missing bundle id"));
    const std::string sid_text = c.GetHeader("X-Zorvik-Service-Id");
    auto sid = accessclient::utils::serviceid::Parse(sid_text);
    if (!sid) {
      return Failure(400, kCouldNotParse,
                     WrapErrors(std::nullopt, zv::format::Sprintf("failed parsing service id: '%s'", sid_text)));
    }
    const std::string node_id = c.GetHeader("X-Zorvik-Node-Id");
    if (node_id.empty()) return Failure(400, kCouldNotParse, WrapErrors(std::nullopt, "missing node id"));

    auto params = defaultSupportBundleRequest(std::chrono::system_clock::now());
    if (auto st = readBody(c, params); !st) {
      logger->Errorfc(ctx, "Failed parsing support bundle body with error: %+v", st.error());
      return Failure(400, kCouldNotParse, WrapErrors(st.error(), "failed parsing request body"));
    }
    auto caller = ServiceIdFromContext(ctx);
    if (!caller) {
      logger->Errorfc(ctx, "Failed reading service id from context to produce support bundle with id %v", id);
      auto r = Failure(401, kAuthorizationError,
                       WrapErrors(std::nullopt, "the caller's service id was not found in the request"));
      r.headers["WWW-Authenticate"] = kBearerRealm;
      return r;
    }
    ExecuteResult out;
    out.headers["X-Zorvik-Service-Id"] = caller->String();
    services::system::BundleLayout layout{id, std::make_shared<accessclient::models::ServiceId>(*sid), node_id};
    auto bundle = systemService->CreateBundle(ctx, layout, params);
    if (!bundle) {
      out.statusCode = 500;
      out.strToReturn = kInternalError;
      out.err = WrapErrors(bundle.error(), zv::format::Sprintf("failed to create support bundle with id %v", id));
      return out;
    }
    made = *bundle;
    out.statusCode = 200;
    out.fileToReturn = std::make_shared<FileToReturn>(FileToReturn{bundle->ArchivePath, "application/zip"});
    return out;
  }

  // Reads the JSON body over the defaults: keys it does not name keep them.
  static Status readBody(HandlerContext& c, server_models::BundleParameters& params) {
    auto raw = c.GetRawData();
    if (!raw) return Fail(raw.error());
    if (raw->size() > kMaxBundleBody) return Fail(Error("request body too large", ErrorKind::kInvalidArgument));
    server_models::BundleRequest defaults;
    defaults.Parameters = std::make_shared<server_models::BundleParameters>(params);
    auto merged = defaults.ToJson();
    auto body = server_models::Json::parse(*raw, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return Fail(Error("unexpected end of JSON input or not an object", ErrorKind::kInvalidArgument));
    }
    mergeOver(merged, body);
    auto request = server_models::BundleRequest::FromJson(merged);
    if (!request) return Fail(request.error());
    if ((*request)->Parameters) params = *(*request)->Parameters;
    return Ok();
  }

  // Like a merge patch, but a null in the body is kept as a value (and then
  // refused by the decoder) rather than deleting the default.
  static void mergeOver(server_models::Json& target, const server_models::Json& patch) {
    for (const auto& [key, value] : patch.items()) {
      if (value.is_object() && target.contains(key) && target[key].is_object()) {
        mergeOver(target[key], value);
      } else {
        target[key] = value;
      }
    }
  }

  std::shared_ptr<services::system::SystemService> systemService;
  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<base::ConfigBearer> config;
};

class metricsHandler final : public MetricsHandler {
 public:
  metricsHandler(std::shared_ptr<base::metrics::MetricService> service, std::shared_ptr<commons::log::Logger> logger)
      : metricsService(std::move(service)), logger(std::move(logger)) {}

  void Get(HandlerContext& c) override {
    ExecuteWithoutTransactionReadOnlyQueriesWithRetry(*logger, c, GetDefaultBackoff(), [this](const zv::Context& ctx) {
      return Text(200, metricsService->OpenMetricsCollect(ctx));
    });
  }

 private:
  std::shared_ptr<base::metrics::MetricService> metricsService;
  std::shared_ptr<commons::log::Logger> logger;
};

class swaggerHandler final : public SwaggerHandler {
 public:
  swaggerHandler(std::shared_ptr<commons::log::Logger> logger,
                 std::shared_ptr<const base::DirectoryAsset> swagger,
                 std::shared_ptr<const base::DirectoryAsset> api)
      : logger(std::move(logger)), swaggerFS(std::move(swagger)), apiFS(std::move(api)) {}

  void GetDocumentation(HandlerContext& c, http::Request& r, http::ResponseWriter& w) override {
    std::string path = r.Path();
    const bool description = path.size() >= 5 && path.compare(path.size() - 5, 5, ".yaml") == 0;
    if (path.rfind("/api-docs", 0) == 0) path.erase(0, 9);
    const auto& fs = description ? apiFS : swaggerFS;
    auto file = fs->Open(path);
    if (file && file->is_dir) {
      // A directory answers with its index page.
      std::string index = file->name.empty() ? "index.html" : file->name + "/index.html";
      file = fs->Open(index);
    }
    if (!file || file->is_dir) {
      c.String(404, "404 page not found");
      return;
    }
    // Embedded files carry no modification time; the type follows the name.
    // A client that went away needs no answer.
    (void)http::ServeContent(w, r, file->name, std::nullopt, http::BytesContent(file->data));
  }

 private:
  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<const base::DirectoryAsset> swaggerFS;
  std::shared_ptr<const base::DirectoryAsset> apiFS;
};

}  // namespace

server_models::BundleParameters defaultSupportBundleRequest(std::chrono::system_clock::time_point now) {
  server_models::BundleParameters p;
  p.Configuration = true;
  p.Logs = std::make_shared<server_models::BundleLogsParameters>(
      server_models::BundleLogsParameters{true, LocalDate(now - std::chrono::hours(24)), LocalDate(now)});
  p.System = true;
  p.ThreadDump = std::make_shared<server_models::BundleThreadDumpParameters>(
      server_models::BundleThreadDumpParameters{1, 0});
  return p;
}

std::shared_ptr<SystemHandler> NewSystemHandler(const AppContainer& container,
                                                std::shared_ptr<services::system::SystemService> system_service) {
  return std::make_shared<systemHandler>(std::move(system_service), container.Logger()->GetLogger("system_handler"),
                                         container.Config());
}

std::shared_ptr<MetricsHandler> NewMetricsHandler(const AppContainer& container,
                                                  std::shared_ptr<base::metrics::MetricService> metric_service) {
  return std::make_shared<metricsHandler>(std::move(metric_service),
                                          container.Logger()->GetLogger("metrics_handler"));
}

std::shared_ptr<SwaggerHandler> NewSwaggerHandler(const AppContainer& container) {
  auto logger = container.Logger()->GetLogger("swagger_handler");
  auto swagger = container.Assets()->NewFileSystem("swagger");
  if (!swagger) logger->Panicfc(container.Ctx(), "Could not initialize swagger assets");
  auto api = container.Assets()->NewFileSystem("api");
  if (!api) logger->Panicfc(container.Ctx(), "Could not initialize api assets");
  return std::make_shared<swaggerHandler>(logger, *swagger, *api);
}

}  // namespace zv::metadata::rest::handlers
