#include "metadata/services/httpserver/router_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <set>
#include <utility>

#include "commons/appinfo/appinfo.h"
#include "commons/log/line_format.h"
#include "commons/log/process.h"
#include "commons/newrelic/middleware/endpoints.h"
#include "commons/newrelic/middleware/middleware.h"
#include "commons/supportbundle/profiling/http/pprof.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/base/messages.h"
#include "metadata/common/log/log.h"
#include "metadata/services/auth/request_values.h"
#include "metadata/util/tracing/tracing.h"
#include "platform/strings/strings.h"
#include "platform/tracing/middleware.h"
#include "platform/tracing/span.h"

namespace zv::metadata::services::httpserver {
namespace {

constexpr std::size_t kMaxStackBytes = 65'536;

// The UTC date and time of `t`, the fraction of the second in units of D.
template <class D>
struct Civil {
  explicit Civil(std::chrono::system_clock::time_point t) {
    const auto at = std::chrono::floor<D>(t);
    const auto day = std::chrono::floor<std::chrono::days>(at);
    ymd = std::chrono::year_month_day{day};
    hms = std::chrono::hh_mm_ss<D>{at - day};
  }
  int Year() const { return static_cast<int>(ymd.year()); }
  unsigned Month() const { return static_cast<unsigned>(ymd.month()); }
  unsigned Day() const { return static_cast<unsigned>(ymd.day()); }
  std::chrono::year_month_day ymd;
  std::chrono::hh_mm_ss<D> hms{D{0}};
};

// Appends `v` in decimal, with no format string parsed (every request's log
// line has four).
void AppendDecimal(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A time's default text: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string DefaultTimeText(std::chrono::system_clock::time_point t) {
  const Civil<std::chrono::nanoseconds> c(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:09d} +0000 UTC", c.Year(), c.Month(), c.Day(),
                     c.hms.hours().count(), c.hms.minutes().count(), c.hms.seconds().count(),
                     c.hms.subseconds().count());
}

// The first X-Forwarded-For entry, else X-Real-Ip, else the peer's host.
std::string ClientIp(const http::Request& r) {
  const std::string forwarded = r.Headers().Get("X-Forwarded-For");
  const std::string first(platform::strings::TrimSpace(std::string_view(forwarded).substr(0, forwarded.find(','))));
  if (!first.empty()) return first;
  const std::string real(platform::strings::TrimSpace(r.Headers().Get("X-Real-Ip")));
  if (!real.empty()) return real;
  const std::string& peer = r.RemoteAddr();
  const auto colon = peer.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string UserOf(const http::Request& r) {
  if (const auto* user = r.Values().Get<std::string>(auth::kOriginUser); user != nullptr && !user->empty()) {
    return *user;
  }
  const auto* id = r.Values().Get<std::optional<util::serviceid::ServiceId>>(auth::kServiceIdValue);
  if (id != nullptr && id->has_value()) {
    std::string text = (*id)->String();
    if (!text.empty()) return text;
  }
  return "anonymous";
}

}  // namespace

std::string FormatRequestLogLine(const RequestLogFields& f) {
  using commons::log::Breaks;
  using commons::log::SanitizeText;
  std::string out;
  out.reserve(96 + f.trace_id.size() + f.client_ip.size() + f.user.size() + f.path.size() + f.raw_query.size() +
              f.user_agent.size());
  // "2006-01-02T15:04:05.000Z" in UTC, as the service log writes its times.
  commons::log::AppendTimestamp(f.end, out);
  out += '|';
  out += f.trace_id;
  out += '|';
  SanitizeText(f.client_ip, Breaks::kEscape, out);
  out += '|';
  SanitizeText(f.user, Breaks::kEscape, out);
  out += '|';
  out += f.method;
  out += '|';
  SanitizeText(f.path, Breaks::kEscape, out);
  if (!f.raw_query.empty()) {
    out += '?';
    SanitizeText(f.raw_query, Breaks::kEscape, out);
  }
  for (const std::int64_t n : {std::int64_t{f.status}, f.response_size, f.request_size, f.duration_ms}) {
    out += '|';
    AppendDecimal(out, n);
  }
  out += '|';
  SanitizeText(f.user_agent, Breaks::kEscape, out);
  return out;
}

std::string cleanRoutePathFromParameters(std::string path) {
  return commons::newrelic::middleware::CleanRoutePathFromParameters(std::move(path));
}

RouterMiddlewareService::RouterMiddlewareService(Loggers loggers, std::shared_ptr<base::ConfigBearer> config,
                                                 std::shared_ptr<server::ServerBearer> server_bearer,
                                                 std::string version, WallClock now)
    : loggers_(std::move(loggers)),
      config_(std::move(config)),
      serverBearer_(std::move(server_bearer)),
      version_(std::move(version)),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

http::Middleware RouterMiddlewareService::AddHeaders() const {
  return [server = "Zorvik Metadata/" + version_](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    w.Headers().Set("Server", server);
    next(w, r);
  };
}

http::Middleware RouterMiddlewareService::ExtractOpentracing() const { return platform::tracing::HttpMiddleware(); }

http::Middleware RouterMiddlewareService::SetTraceId() const {
  return [plain = loggers_.plain](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    auto span = platform::tracing::SpanFromContext(r.Context());
    if (!span) {
      plain->Debugfc(r.Context(), "Span is empty when processing headers for trace-id");
    } else if (auto ids = util::tracing::GetOpentracingSpanIdAndName(*span); !ids) {
      plain->Warningfc(r.Context(), "%s", ids.error());
    } else {
      r.Values().Set(::zv::metadata::common::log::kTraceIdKey.name(), ids->first);
      r.Values().Set(::zv::metadata::common::log::kUberTraceIdKey.name(), ids->second);
      r.SetContext(r.Context()
                       .WithValue(::zv::metadata::common::log::kTraceIdKey, ids->first)
                       .WithValue(::zv::metadata::common::log::kUberTraceIdKey, ids->second));
    }
    next(w, r);
  };
}

http::Middleware RouterMiddlewareService::HandleRequestLogs(std::vector<std::string> skip) const {
  auto skipped = std::make_shared<const std::set<std::string, std::less<>>>(skip.begin(), skip.end());
  return [skipped, request = loggers_.request, now = now_](http::ResponseWriter& w, http::Request& r,
                                                           const http::Next& next) {
    // A write whose handler runs again after a back-off is one request:
    // logged once, when answered, with its time from the first run.
    constexpr std::string_view kStartKey = "zv.metadata.request_start";
    if (r.Values().Get<std::chrono::system_clock::time_point>(kStartKey) == nullptr) {
      r.Values().Set(std::string(kStartKey), now());
    }
    const auto start = *r.Values().Get<std::chrono::system_clock::time_point>(kStartKey);
    std::string path = r.Path();
    next(w, r);
    if (r.RunAgainAsked() || skipped->count(path)) return;
    RequestLogFields f;
    f.end = now();
    const auto* trace = r.Values().Get<std::string>(::zv::metadata::common::log::kTraceIdKey.name());
    f.trace_id = trace == nullptr ? "" : *trace;
    f.client_ip = ClientIp(r);
    f.user = UserOf(r);
    f.method = r.Method();
    f.path = std::move(path);
    f.raw_query = r.RawQuery();
    f.status = w.StatusCode();
    f.response_size = w.Written() ? static_cast<std::int64_t>(w.BytesWritten()) : -1;
    f.request_size = r.ContentLength() ? static_cast<std::int64_t>(*r.ContentLength()) : -1;
    f.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.end - start).count();
    f.user_agent = r.Headers().Get("User-Agent");
    request->Infofc(r.Context(), "%s", FormatRequestLogLine(f));
  };
}

http::Middleware RouterMiddlewareService::UnexpectedPanicRecovery() const {
  return [error = loggers_.error, now = now_](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    std::string what;
    try {
      next(w, r);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown failure";
    }
    const auto t = now();
    const auto code = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    nlohmann::ordered_json body = {{"cause", "Unexpected Error!"},
                                   {"message", fmt::format("Unique error code: {}, Time: {} ", code,
                                                           DefaultTimeText(t))}};
    if (!w.Committed()) {
      w.Headers().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(500);
      (void)w.Write(body.dump());  // a gone client needs no answer
    }
    std::string stack = commons::log::internal::CurrentStack();
    if (stack.size() > kMaxStackBytes) stack.resize(kMaxStackBytes);
    error->Errorfc(r.Context(), "[PANIC] [%v] %+v \nStacktrace: %+v", code, what, stack);
  };
}

void RouterMiddlewareService::ShowStartupMessages(const zv::Context& ctx) const {
  loggers_.only_service->Infofc(ctx, "%s", base::GetMetadataInfoForLog(*config_));
  const auto since = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::system_clock::now() - serverBearer_->GetServerStartTime());
  loggers_.error->Infofc(
      ctx, "%s",
      base::InitializationDoneMessage(std::chrono::steady_clock::now() - since, *config_));
}

RouterService::RouterService(const AppContainer& container, std::shared_ptr<server::ServerBearer> server_bearer,
                             RouterServiceOptions options)
    : config_(container.Config()), logger_(container.Logger()->GetLogger("router_service")) {
  const auto& loggers = container.Logger();
  const std::string version = options.version.empty() ? commons::appinfo::Version().Name() : options.version;
  middlewares_ = std::make_unique<RouterMiddlewareService>(
      RouterMiddlewareService::Loggers{loggers->GetLogger("router"), loggers->GetPlainLogger(),
                                       loggers->GetRequestLogger(), loggers->GetOnlyServiceLogger()},
      config_, std::move(server_bearer), version, options.now);
  const auto cfg = config_->Get();
  address_ = options.address.empty() ? "localhost:" + std::to_string(cfg->Port) : options.address;
  if (cfg->NewRelic.Enabled) {
    auto apm = commons::newrelic::middleware::NewMiddleware(
        container.NrAgent(), [this](const std::string& method, const std::string& path) {
          return MetricName(method, path);
        });
    if (!apm) {
      logger_->Errorfc(container.Ctx(), "Could not init new relic agent. Error [%s]", apm.error().Text());
    } else {
      engine_.Use(std::move(*apm));
    }
  }
  engine_.Use(middlewares_->AddHeaders());
  engine_.Use(middlewares_->ExtractOpentracing());
  engine_.Use(middlewares_->SetTraceId());
  engine_.Use(middlewares_->HandleRequestLogs());
  engine_.Use(middlewares_->UnexpectedPanicRecovery());
  if (options.auth) ServeProfiling(*options.auth);
}

void RouterService::ServeProfiling(auth::AuthorizationService& auth) {
  // Profiles only for administrators.
  if (profiling_mounted_ || !config_->Get()->Profiling.Enabled) return;
  profiling_mounted_ = true;
  commons::supportbundle::profiling::SetUpPprofRoutes(
      engine_.Group("/debug/pprof", auth.AuthRequired(), auth.AdminRequired()));
}

RouterService::~RouterService() { (void)Close(); }

Status RouterService::Close(std::chrono::milliseconds grace) {
  std::unique_ptr<http::Server> server;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    server = std::move(server_);
  }
  closed_cv_.notify_all();
  if (server) (void)server->Stop(grace);  // a grace time that runs out cuts the rest, as meant
  return Ok();
}

int RouterService::Port() const {
  std::lock_guard<std::mutex> g(mu_);
  return server_ ? server_->Port() : 0;
}

void RouterService::Run(const zv::Context& ctx) {
  http::ServerOptions o;
  o.addresses = {address_};
  o.read_header_timeout = std::chrono::seconds(60);
  o.tcp_keepalive = std::chrono::seconds(180);
  const auto cfg = config_->Get();
  if (cfg->Server.MaxWorkerThreads > 0) o.max_worker_threads = static_cast<std::size_t>(cfg->Server.MaxWorkerThreads);
  if (cfg->Server.BodyIdleTimeoutSecs > 0) o.read_timeout = std::chrono::seconds(cfg->Server.BodyIdleTimeoutSecs);
  if (cfg->Server.MaxSpoolBytes > 0) o.max_spool_bytes = static_cast<std::uint64_t>(cfg->Server.MaxSpoolBytes);
  o.body_gate = body_gate_;
  // The router's health check answers however busy the handlers are.
  o.priority_paths = {"/api/v1/system/ping"};
  auto server = std::make_unique<http::Server>(o, engine_.AsHandler());
  if (auto st = server->Start(); !st) {
    logger_->Panicfc(ctx, "Could not start server. Error: %+v", st.error());
    throw commons::log::Panic("Could not start server. Error: " + st.error().Text());
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) {
      (void)server->Stop(std::chrono::milliseconds(0));
      return;
    }
    server_ = std::move(server);
  }
  middlewares_->ShowStartupMessages(ctx);
  auto on_done = ctx.OnDone([this] { closed_cv_.notify_all(); });
  std::unique_lock<std::mutex> g(mu_);
  closed_cv_.wait(g, [&] { return closed_ || ctx.Done(); });
}

void RouterService::SetNewRelicMetricsEndpoints(const std::vector<std::string>& route_patterns) {
  auto list = commons::newrelic::middleware::MetricEndpoints(route_patterns);
  std::lock_guard<std::mutex> g(mu_);
  newRelicMetricEndpoints_ = std::move(list);
}

std::string RouterService::MetricName(std::string_view method, std::string_view path) const {
  std::lock_guard<std::mutex> g(mu_);
  return commons::newrelic::middleware::MetricName(newRelicMetricEndpoints_, method, path);
}

}  // namespace zv::metadata::services::httpserver
