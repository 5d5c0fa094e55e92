#include "platform/gantry/access_log.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/encoding/json_string.h"
#include "platform/gantry/forwarding.h"
#include "platform/gantry/http1_wire.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace http = boost::beast::http;
using encoding::AppendJsonEscaped;
using encoding::AppendJsonString;

namespace {

constexpr std::string_view kFieldNames[] = {
    "BackendAddr",       "BackendName",       "BackendURL",     "ClientAddr",          "ClientHost",
    "ClientPort",        "ClientUsername",    "DownstreamContentSize", "DownstreamStatus", "DownstreamStatusLine",
    "Duration",          "FrontendName",      "OriginContentSize", "OriginDuration",    "OriginStatus",
    "Overhead",          "RequestAddr",       "RequestContentSize", "RequestCount",     "RequestHost",
    "RequestLine",       "RequestMethod",     "RequestPath",    "RequestPort",         "RequestProtocol",
    "RetryAttempts",     "StartLocal",        "StartUTC",
};
static_assert(std::size(kFieldNames) == static_cast<size_t>(LogField::kCount));

// `,"<name>":` of each field, the start of its member (without the comma
// for the first).
const std::array<std::string, std::size(kFieldNames)>& FieldKeys() {
  static const auto keys = [] {
    std::array<std::string, std::size(kFieldNames)> k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = ",\"" + std::string(kFieldNames[i]) + "\":";
    return k;
  }();
  return keys;
}

// Records this large are rare; a thread's buffer that grew for one is let go.
constexpr size_t kKeptBufferBytes = 64 * 1024;

LogSelection::Mode ModeOf(std::string_view mode) {
  if (mode == "keep") return LogSelection::Mode::kKeep;
  if (mode == "redact") return LogSelection::Mode::kRedact;
  return LogSelection::Mode::kDrop;
}

template <typename Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The calendar part of a second in local time and in UTC, worked out once per
// second on each thread: localtime_r takes a process-wide lock.
struct SecondStamp {
  std::time_t second = std::numeric_limits<std::time_t>::min();
  char local[24] = {}, utc[24] = {}, offset[8] = {};
  size_t local_len = 0, utc_len = 0;

  void Refresh(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    local_len = std::strftime(local, sizeof local, "%Y-%m-%dT%H:%M:%S", &tm);
    const long off = tm.tm_gmtoff;
    const long abs = off < 0 ? -off : off;
    offset[0] = off < 0 ? '-' : '+';
    offset[1] = static_cast<char>('0' + abs / 3600 % 100 / 10);
    offset[2] = static_cast<char>('0' + abs / 3600 % 10);
    offset[3] = ':';
    offset[4] = static_cast<char>('0' + abs % 3600 / 60 / 10);
    offset[5] = static_cast<char>('0' + abs % 3600 / 60 % 10);
    gmtime_r(&t, &tm);
    utc_len = std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%S", &tm);
    second = t;
  }
};

bool NeedsEscape(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return true;
  }
  return false;
}

// `"<prefix><Canonical-Name>":`, the key of a header member.
void AppendHeaderKey(std::string& out, std::string_view prefix, std::string_view name) {
  out += '"';
  out += prefix;
  if (NeedsEscape(name)) AppendJsonEscaped(out, CanonicalHeaderKey(name));
  else AppendCanonicalHeaderKey(out, name);
  out += "\":";
}

// The selected fields of `hs` as members. A name given more than once is one
// member, at its first place with its last value, as a document keyed by
// name would hold it.
void AppendHeaders(std::string& out, const LogSelection& sel, const http::fields& hs, std::string_view prefix) {
  auto same = [](const http::fields::value_type& a, const http::fields::value_type& b) {
    if (a.name() != b.name()) return false;
    return a.name() != http::field::unknown || zv::platform::strings::EqualFoldAscii(a.name_string(), b.name_string());
  };
  for (auto it = hs.begin(); it != hs.end(); ++it) {
    const std::string_view name = Sv(it->name_string());
    const LogSelection::Mode mode = sel.HeaderMode(it->name(), name);
    if (mode == LogSelection::Mode::kDrop) continue;
    bool seen = false;
    for (auto p = hs.begin(); p != it && !seen; ++p) seen = same(*p, *it);
    if (seen) continue;
    std::string_view value = Sv(it->value());
    for (auto q = std::next(it); q != hs.end(); ++q) {
      if (same(*q, *it)) value = Sv(q->value());
    }
    if (!out.empty()) out += ',';
    AppendHeaderKey(out, prefix, name);
    AppendJsonString(out, mode == LogSelection::Mode::kRedact ? std::string_view("REDACTED") : value);
  }
}

}  // namespace

LogSelection::LogSelection(const AccessLogFields& fields) {
  for (size_t i = 0; i < keep_.size(); ++i) keep_[i] = fields.KeepField(kFieldNames[i]);
  default_header_ = ModeOf(fields.headers.defaultMode);
  for (const auto& [name, mode] : fields.headers.names) header_names_.emplace_back(name, ModeOf(mode));
  for (size_t f = 1; f < known_modes_.size(); ++f) {
    known_modes_[f] = HeaderMode(Sv(http::to_string(static_cast<http::field>(f))));
  }
}

LogSelection::Mode LogSelection::HeaderMode(std::string_view name) const {
  for (const auto& [n, mode] : header_names_) {
    if (zv::platform::strings::EqualFoldAscii(n, name)) return mode;
  }
  return default_header_;
}

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t, bool utc) {
  thread_local SecondStamp stamp;
  constexpr long long kNanos = 1'000'000'000;
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / kNanos;
  long long nanos = ns % kNanos;
  if (nanos < 0) {  // before 1970: the second below, and what follows it
    nanos += kNanos;
    --secs;
  }
  const auto tt = static_cast<std::time_t>(secs);
  if (tt != stamp.second) stamp.Refresh(tt);
  const std::string_view calendar = utc ? std::string_view(stamp.utc, stamp.utc_len) : std::string_view(stamp.local, stamp.local_len);
  const std::string_view zone = utc ? std::string_view("Z") : std::string_view(stamp.offset, 6);
  // "<calendar>.<nine digits><zone>", written in place.
  const size_t at = out.size();
  out.resize(at + calendar.size() + 10 + zone.size());
  char* p = out.data() + at;
  p = std::copy(calendar.begin(), calendar.end(), p);
  *p++ = '.';
  for (int i = 8; i >= 0; --i) {
    p[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  p += 9;
  std::copy(zone.begin(), zone.end(), p);
}

std::string Rfc3339(std::chrono::system_clock::time_point t, bool utc) {
  std::string out;
  AppendRfc3339(out, t, utc);
  return out;
}

void RenderAccessLog(std::string& out, const LogSelection& sel, const LogRecord& rec, uint64_t request_number,
                     std::string_view client_ip, uint16_t client_port, const http::fields& request,
                     const http::fields* response_headers, const CompiledFrontend* fe) {
  out.clear();
  const long long dur =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - rec.start_mono).count();
  const long long origin_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rec.origin_duration).count();
  const std::string_view host = rec.host;
  const size_t colon = host.rfind(':');
  const std::string_view host_only = host.substr(0, colon == std::string_view::npos ? host.size() : colon);
  const std::string_view req_port = colon == std::string_view::npos ? "-" : host.substr(colon + 1);
  const std::string_view proto = rec.version == 10 ? "HTTP/1.0" : rec.version == 20 ? "HTTP/2.0" : "HTTP/1.1";

  // Starts the member of `f` when it is kept.
  const auto& keys = FieldKeys();
  auto key = [&](LogField f) {
    if (!sel.Keep(f)) return false;
    const std::string& k = keys[static_cast<size_t>(f)];
    out.append(k.data() + (out.empty() ? 1 : 0), k.size() - (out.empty() ? 1 : 0));
    return true;
  };
  auto str = [&](LogField f, std::string_view v) {
    if (key(f)) AppendJsonString(out, v);
  };
  auto num = [&](LogField f, auto v) {
    if (key(f)) AppendInt(out, v);
  };
  str(LogField::kBackendAddr, rec.backend_addr);
  str(LogField::kBackendName, rec.backend);
  str(LogField::kBackendURL, rec.backend_url);
  if (key(LogField::kClientAddr)) {
    out += '"';
    AppendJsonEscaped(out, client_ip);
    out += ':';
    AppendInt(out, client_port);
    out += '"';
  }
  str(LogField::kClientHost, client_ip);
  if (key(LogField::kClientPort)) {
    out += '"';
    AppendInt(out, client_port);
    out += '"';
  }
  str(LogField::kClientUsername, "-");
  num(LogField::kDownstreamContentSize, rec.downstream_size);
  num(LogField::kDownstreamStatus, rec.status);
  if (key(LogField::kDownstreamStatusLine)) {
    out += '"';
    AppendInt(out, rec.status);
    out += ' ';
    AppendJsonEscaped(out, Sv(http::obsolete_reason(static_cast<http::status>(rec.status))));
    out += '"';
  }
  num(LogField::kDuration, dur);
  str(LogField::kFrontendName, rec.frontend);
  num(LogField::kOriginContentSize, rec.downstream_size);
  num(LogField::kOriginDuration, origin_ns);
  num(LogField::kOriginStatus, rec.status);
  num(LogField::kOverhead, dur - origin_ns);
  str(LogField::kRequestAddr, host);
  num(LogField::kRequestContentSize, rec.request_size);
  num(LogField::kRequestCount, request_number);
  str(LogField::kRequestHost, host_only);
  if (key(LogField::kRequestLine)) {
    out += '"';
    AppendJsonEscaped(out, rec.method);
    out += ' ';
    AppendJsonEscaped(out, rec.target);
    out += ' ';
    out += proto;
    out += '"';
  }
  str(LogField::kRequestMethod, rec.method);
  str(LogField::kRequestPath, rec.target);
  str(LogField::kRequestPort, req_port);
  str(LogField::kRequestProtocol, proto);
  num(LogField::kRetryAttempts, rec.retry_attempts);
  if (key(LogField::kStartLocal)) {
    out += '"';
    AppendRfc3339(out, rec.start, false);
    out += '"';
  }
  if (key(LogField::kStartUTC)) {
    out += '"';
    AppendRfc3339(out, rec.start, true);
    out += '"';
  }
  AppendHeaders(out, sel, request, "request_");
  if (!response_headers) return;
  // What the client got: without hop-by-hop headers, with the frontend's.
  // Copied only when one of them is logged at all.
  bool any = false;
  for (auto it = response_headers->begin(); it != response_headers->end() && !any; ++it) {
    any = sel.HeaderMode(it->name(), Sv(it->name_string())) != LogSelection::Mode::kDrop;
  }
  if (fe) {
    for (const auto& h : fe->set_response_headers) any = any || sel.HeaderMode(h.first) != LogSelection::Mode::kDrop;
  }
  if (!any) return;
  http::fields sent = *response_headers;
  RemoveHopByHop(sent);
  if (fe) {
    for (const auto& h : fe->remove_response_headers) sent.erase(h);
    for (const auto& [h, v] : fe->set_response_headers) sent.set(h, v);
  }
  AppendHeaders(out, sel, sent, "downstream_");
}

void EmitAccessLog(const AccessLogSink& sink, const LogSelection& sel, const LogRecord& rec,
                   std::string_view client_ip, uint16_t client_port, const http::fields& request,
                   const http::fields* response_headers, const CompiledFrontend* fe) {
  thread_local std::string buf;
  const uint64_t number = sink.request_count->fetch_add(1, std::memory_order_relaxed) + 1;
  RenderAccessLog(buf, sel, rec, number, client_ip, client_port, request, response_headers, fe);
  try {
    (*sink.hook)(buf);
  } catch (const std::exception& e) {
    if (sink.log && *sink.log) (*sink.log)(LogLevel::kError, std::string("access log hook failed: ") + e.what());
  }
  if (buf.capacity() > kKeptBufferBytes) std::string().swap(buf);
}

}  // namespace zv::platform::gantry
