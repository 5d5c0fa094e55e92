#include "event/server/rest/rest.h"

#include <chrono>
#include <ctime>

#include "commons/log/process.h"
#include "commons/newrelic/agent.h"
#include "commons/newrelic/middleware/endpoints.h"
#include "commons/newrelic/middleware/middleware.h"
#include "event/features/domains/domains.h"
#include "event/features/metrics/metrics.h"
#include "event/features/system/system.h"
#include "event/features/profiling/profiling.h"
#include "event/features/subscriptions/subscriptions.h"
#include "event/utils/log/log.h"
#include "event/utils/resterror/resterror.h"
#include "event/utils/routes/routes.h"
#include "event/utils/tracing/tracing.h"
#include "event/utils/version/version.h"
#include "platform/format/format.h"
#include "platform/tracing/middleware.h"

namespace zv::event::server::rest {
namespace {

namespace http = platform::http;
using Closer = std::function<Status()>;

http::Middleware AddHeaders(std::string service_id) {
  const std::string server =
      std::string(utils::version::kProductName) + "/" + utils::version::EventVersion().InfoString();
  return [server, service_id](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    w.Headers().Set("Server", server);
    w.Headers().Set("X-Zorvik-Service-Id", service_id);
    next(w, r);
  };
}

http::Middleware SetTraceId(std::shared_ptr<commons::log::Logger> logger) {
  return [logger](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    r.SetContext(utils::tracing::WithSpanTexts(r.Context(), *logger, false));
    next(w, r);
  };
}

http::Middleware RequestLog(std::shared_ptr<commons::log::Logger> request_logger) {
  return [request_logger](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    const auto start = std::chrono::system_clock::now();
    next(w, r);
    const std::string* subject = r.Context().Value(auth::kSubjectKey);
    const auto end = std::chrono::system_clock::now();
    utils::log::LogRequest(r.Context(), *request_logger,
                           utils::log::RestLoggableRequest(w, r, subject == nullptr ? "" : *subject, start, end));
  };
}

// The local time as "2006-01-02 15:04:05.123456789 -0700 MST m=+1.000000001".
std::string ReadableTime(std::chrono::system_clock::time_point now) {
  static const auto process_start = std::chrono::steady_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  char zone[32];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  const double mono = std::chrono::duration<double>(std::chrono::steady_clock::now() - process_start).count();
  return zv::format::Sprintf("%s.%09d %s m=+%.9f", date, nanos, zone, mono);
}

std::string PanicValue() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

http::Middleware UnexpectedPanicRecovery(std::shared_ptr<commons::log::Logger> logger) {
  return [logger](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    try {
      next(w, r);
    } catch (...) {
      const auto now = std::chrono::system_clock::now();
      const auto code = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      const std::string message = zv::format::Sprintf("Unique error code: %v, Time: %v ", code, ReadableTime(now));
      if (!w.Committed()) utils::resterror::WriteError(w, 500, message);
      std::string stack = commons::log::internal::CurrentStack();
      if (stack.size() > 65536) stack.resize(65536);
      logger->Errorfc(r.Context(), "[PANIC] [%v] %+v \nStacktrace: %+v", code, PanicValue(), stack);
    }
  };
}

// The transaction names over the endpoint list that Serve fills.
commons::newrelic::GenerateMetricName MetricNames(std::shared_ptr<const std::vector<std::string>> endpoints) {
  return [endpoints](const std::string& method, const std::string& path) {
    return commons::newrelic::middleware::MetricName(*endpoints, method, path);
  };
}

class routerService final : public RouterService {
 public:
  explicit routerService(appcontext::ContextPtr ctx)
      : ctx_(std::move(ctx)), logger_(ctx_->LoggerFactory()->GetLogger("http_server")) {
    const auto cfg = ctx_->Config()->Get();
    if (cfg.Shared.NewRelic.Enabled) SetUpApm(cfg);
    for (auto& m : GlobalMiddlewares(ctx_)) router_.Use(std::move(m));
  }

  std::string TransactionName(const std::string& method, const std::string& path) const override {
    return commons::newrelic::middleware::MetricName(*endpoints_, method, path);
  }

  Status Close() override {
    for (const auto& c : closers_) {
      if (auto st = c(); !st) return st;
    }
    return Ok();
  }

  Result<utils::nodeinfo::TcpAddress> Listen(const zv::Context& ctx) override {
    const auto port = ctx_->Config()->Get().Event.Port;
    if (port == 0) logger_->Warningfc(ctx, "HTTP port is set to 0, an available port will be chosen automatically.");
    if (port < 0 || port > 65535) return Fail(zv::Errorf("invalid port: %d", port));
    http::ServerOptions o;
    o.addresses = {"127.0.0.1:" + std::to_string(port)};
    o.read_header_timeout = std::chrono::seconds(60);
    // A router that vanished without a word leaves no connection behind.
    o.tcp_keepalive = std::chrono::minutes(3);
    const auto server = ctx_->Config()->Get().Event.Server;
    if (server.MaxWorkerThreads > 0) o.max_worker_threads = static_cast<std::size_t>(server.MaxWorkerThreads);
    if (server.BodyIdleTimeoutSecs > 0) o.read_timeout = std::chrono::seconds(server.BodyIdleTimeoutSecs);
    if (server.MaxSpoolBytes > 0) o.max_spool_bytes = static_cast<std::uint64_t>(server.MaxSpoolBytes);
    // Every route that takes a body requires a token: it is checked before
    // the body is read, so that no caller without one fills the disk.
    o.body_gate = [gate_auth = gate_auth_](http::ResponseWriter& w, http::Request& r) -> std::optional<std::uint64_t> {
      const auto& auth = *gate_auth;
      if (!auth) return std::nullopt;  // no routes yet: refused
      return http::GateByMiddleware(auth->AuthRequired())(w, r);
    };
    // The router's health check answers however busy the handlers are.
    o.priority_paths = {"/api/v1/system/ping"};
    o.error_log = [logger = logger_](std::string_view line) {
      logger->Errorfc(zv::Context::Background(), "%s", line);
    };
    server_ = std::make_shared<http::Server>(std::move(o), router_.AsHandler());
    closers_.push_back([server = server_] {
      auto st = server->Stop(std::chrono::milliseconds(0));
      // Requests cut short by the stop are expected here.
      if (!st && st.error().Is(ErrorKind::kDeadlineExceeded)) return Ok();
      return st;
    });
    if (auto st = server_->Listen(); !st) return Fail(st.error());
    const utils::nodeinfo::TcpAddress addr{"127.0.0.1", server_->Port()};
    logger_->Debugfc(ctx, "REST server listening on: %v", addr.String());
    return addr;
  }

  Status Serve(const zv::Context& ctx, std::shared_ptr<auth::AuthenticationService> auth) override {
    if (!server_) return Fail(Error("REST server is not listening"));
    *gate_auth_ = auth;  // before Start, whose threads read it
    utils::routes::RouteGroup root(router_.Group(""));
    if (ctx_->Config()->Get().Event.Profiling.Enabled) features::profiling::SetUpRoutes(root, auth);
    auto v1 = root.Group("/api").Group("/v1");
    auto validator = ctx_->JsonValidator();
    if (!validator) return Fail(Error("the JSON validator is not set"));
    closers_.push_back(features::system::SetUpRoutesV1(v1, ctx_, auth, validator));
    closers_.push_back(features::metrics::SetUpRoutesV1(v1, ctx_, auth));
    const auto caches = ctx_->GetCaches();
    if (ctx_->Datastore() && ctx_->AccessClient() && caches.Domain) {
      closers_.push_back(features::subscriptions::SetUpRoutesV1(v1, ctx_, auth, caches.Proxy, caches.Domain,
                                                                caches.BaseUrl, validator));
    }
    if (auto domains = caches.Domain) {
      closers_.push_back(features::domains::SetUpRoutesV1(v1, ctx_, auth, std::move(domains)));
    }
    // Before the first request: the list is only read from then on.
    *endpoints_ = commons::newrelic::middleware::MetricEndpoints(root.Patterns());
    (void)ctx;
    return server_->Start();
  }

 private:
  void SetUpApm(const config::Config& cfg) {
    commons::newrelic::AgentConfig ac;
    ac.Logger = logger_;
    ac.EnableDebugLog = cfg.Shared.NewRelic.EnableDebugLog;
    ac.ServiceName = "zvev";
    ac.AppName = cfg.Shared.NewRelic.AppName;
    ac.LicenseKey = cfg.Shared.NewRelic.LicenseKey;
    ac.DistributedTracerEnabled = cfg.Shared.NewRelic.DistributedTracerEnabled;
    auto agent = commons::newrelic::NewAgent(ctx_->Inner(), std::move(ac));
    if (!agent) {
      logger_->Errorfc(ctx_->Inner(), "Could not init new relic agent. Error [%s]", agent.error());
      return;
    }
    closers_.push_back([agent = *agent] { return agent->Close(); });
    auto mw = commons::newrelic::middleware::NewMiddleware(*agent, MetricNames(endpoints_));
    if (!mw) {
      logger_->Errorfc(ctx_->Inner(), "Could not init new relic agent. Error [%s]", mw.error());
      return;
    }
    router_.Use(std::move(*mw));
  }

  appcontext::ContextPtr ctx_;
  std::shared_ptr<commons::log::Logger> logger_;
  http::Router router_;
  std::shared_ptr<http::Server> server_;
  // The authentication the body gate checks with: set by Serve before the
  // server starts its threads, read by them only.
  std::shared_ptr<std::shared_ptr<auth::AuthenticationService>> gate_auth_ =
      std::make_shared<std::shared_ptr<auth::AuthenticationService>>();
  std::vector<Closer> closers_;
  std::shared_ptr<std::vector<std::string>> endpoints_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace

std::vector<http::Middleware> GlobalMiddlewares(const appcontext::ContextPtr& ctx) {
  auto logger = ctx->LoggerFactory()->GetLogger("http_server");
  return {AddHeaders(ctx->NodeInfo()->GetServiceId().GetFormatName()), platform::tracing::HttpMiddleware(),
          SetTraceId(logger), RequestLog(ctx->LoggerFactory()->GetRequestLogger()), UnexpectedPanicRecovery(logger)};
}

std::shared_ptr<RouterService> NewRouterService(appcontext::ContextPtr ctx) {
  return std::make_shared<routerService>(std::move(ctx));
}

}  // namespace zv::event::server::rest
