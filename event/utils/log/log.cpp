#include "event/utils/log/log.h"

#include <ctime>

#include "commons/log/default_logger.h"
#include "commons/rest/handler_context.h"
#include "event/utils/tracing/tracing.h"
#include "platform/encoding/utf8.h"
#include "platform/format/format.h"

namespace zv::event::utils::log {
namespace {

std::string UtcMillis(Time t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return zv::format::Sprintf("%s.%03dZ", buf, static_cast<int>((ms - secs).count()));
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

std::shared_ptr<commons::log::Logger> ConsoleLogger() {
  static const auto logger = commons::log::NewDefaultLogger(commons::log::LineLogger::Stdout());
  return logger;
}

std::string ExtractTraceId(const zv::Context& ctx) {
  const std::string* id = ctx.Value(tracing::kTraceIdKey);
  return id == nullptr ? std::string() : *id;
}

std::string RestLoggableRequest::getClientIP() const {
  // The handler context only reads here; the casts do not change the request.
  auto hc = commons::rest::NewHandlerContext(const_cast<platform::http::ResponseWriter&>(w_),
                                             const_cast<platform::http::Request&>(r_));
  return hc->ClientIP();
}

std::int64_t RestLoggableRequest::getRequestContentLength() const {
  const auto len = r_.ContentLength();
  if (!len) return r_.Headers().Get("Transfer-Encoding").empty() ? 0 : -1;
  return static_cast<std::int64_t>(*len);
}

std::int64_t RestLoggableRequest::getResponseContentLength() const {
  if (!w_.Written()) return -1;
  return static_cast<std::int64_t>(w_.BytesWritten());
}

std::string PeerClientIP(std::string_view peer) {
  for (std::string_view kind : {"ipv4:", "ipv6:"}) {
    if (!peer.starts_with(kind)) continue;
    std::string_view hostport = peer.substr(kind.size());
    const auto colon = hostport.rfind(':');
    std::string_view host = colon == std::string_view::npos ? hostport : hostport.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
  }
  return std::string(peer);
}

std::string GrpcLoggableRequest::getClientIP() const { return PeerClientIP(f_.peer); }

std::string GrpcLoggableRequest::getUserAgent() const {
  auto it = f_.md.find("user-agent");
  return it == f_.md.end() ? std::string() : it->second;
}

std::string Loggable(std::string_view text) { return platform::encoding::Clip(text, kMaxLoggedText); }

std::string LoggableError(const zv::Error& err, bool plus) {
  return Loggable(zv::format::Sprintf(plus ? "%+v" : "%v", err));
}

std::string RequestLine(const zv::Context& ctx, const LoggableRequest& req) {
  const std::string user = req.getUserName();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(req.getEndTime() - req.getStartTime());
  return zv::format::Sprintf("%s|%s|%s|%s|%s|%s|%d|%d|%d|%d|%s", UtcMillis(req.getEndTime()), ExtractTraceId(ctx),
                             Loggable(req.getClientIP()), user.empty() ? "anonymous" : Loggable(user),
                             Loggable(Upper(req.getMethod())), Loggable(req.getPath()),
                             req.getResponseStatusCode(), req.getResponseContentLength(),
                             req.getRequestContentLength(), static_cast<std::int64_t>(millis.count()),
                             Loggable(req.getUserAgent()));
}

void LogRequest(const zv::Context& ctx, commons::log::InfoLogger& logger, const LoggableRequest& req) {
  logger.Infofc(ctx, "%s", RequestLine(ctx, req));
}

}  // namespace zv::event::utils::log
