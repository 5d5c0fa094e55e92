#pragma once

// The access log: one record per request with the fields and headers the
// configuration selects, rendered as JSON members straight into a buffer
// (no document, no allocation once the thread's buffer has grown) and
// handed to the embedding program's hook.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "platform/gantry/config.h"
#include "platform/gantry/rules.h"
#include "platform/gantry/server.h"

namespace zv::platform::gantry {

// What the request path notes of a request for its record. The texts are
// views: of the request, which outlives its record, and of the routes'
// snapshot, which the request holds.
struct LogRecord {
  std::chrono::system_clock::time_point start;
  std::chrono::steady_clock::time_point start_mono;
  std::string_view frontend, backend, backend_url, backend_addr;
  unsigned status = 0;
  uint64_t downstream_size = 0;
  uint64_t request_size = 0;
  std::chrono::steady_clock::duration origin_duration{};
  int retry_attempts = 0;
  std::string_view method, target, host;
  unsigned version = 11;
};

// The fields of a record, in the order they are written.
enum class LogField : uint8_t {
  kBackendAddr, kBackendName, kBackendURL, kClientAddr, kClientHost, kClientPort, kClientUsername,
  kDownstreamContentSize, kDownstreamStatus, kDownstreamStatusLine, kDuration, kFrontendName,
  kOriginContentSize, kOriginDuration, kOriginStatus, kOverhead, kRequestAddr, kRequestContentSize,
  kRequestCount, kRequestHost, kRequestLine, kRequestMethod, kRequestPath, kRequestPort, kRequestProtocol,
  kRetryAttempts, kStartLocal, kStartUTC, kCount
};

// An AccessLogFields made ready for the request path: the kept fields as
// flags, the header modes found by name in any case without allocating.
// Immutable once built; safe to share between threads.
class LogSelection {
 public:
  enum class Mode : uint8_t { kDrop, kKeep, kRedact };

  explicit LogSelection(const AccessLogFields& fields);

  bool Keep(LogField f) const { return keep_[static_cast<size_t>(f)]; }
  // The mode of header `name` (any case).
  Mode HeaderMode(std::string_view name) const;
  // The same for a field the parser knew by `f` (looked up in a table).
  Mode HeaderMode(boost::beast::http::field f, std::string_view name) const {
    return f == boost::beast::http::field::unknown ? HeaderMode(name) : known_modes_[static_cast<size_t>(f)];
  }

 private:
  std::array<bool, static_cast<size_t>(LogField::kCount)> keep_{};
  Mode default_header_ = Mode::kDrop;
  std::vector<std::pair<std::string, Mode>> header_names_;  // canonical names
  std::array<Mode, static_cast<size_t>(boost::beast::http::field::xref) + 1> known_modes_{};
};

// The request's client and the access log's sink, shared by the records of
// an engine.
struct AccessLogSink {
  const AccessLogHook* hook = nullptr;
  std::atomic<uint64_t>* request_count = nullptr;  // numbers the records
  const LogHook* log = nullptr;                    // where a failing hook is reported
};

// Renders the record of `rec` into `out` (cleared first) as JSON object
// members without the braces. `response_headers` are the origin's
// (hop-by-hop fields and the frontend's response rules are applied here);
// null when the engine answered itself. `request_number` numbers it.
void RenderAccessLog(std::string& out, const LogSelection& sel, const LogRecord& rec, uint64_t request_number,
                     std::string_view client_ip, uint16_t client_port, const boost::beast::http::fields& request,
                     const boost::beast::http::fields* response_headers, const CompiledFrontend* fe);

// Renders the record into the calling thread's buffer and hands it to the
// sink's hook; a hook that throws is reported through the sink's log.
void EmitAccessLog(const AccessLogSink& sink, const LogSelection& sel, const LogRecord& rec,
                   std::string_view client_ip, uint16_t client_port, const boost::beast::http::fields& request,
                   const boost::beast::http::fields* response_headers, const CompiledFrontend* fe);

// RFC 3339 with nanoseconds, in UTC ("Z") or local time with its offset.
// The calendar part is worked out once per second and thread.
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t, bool utc);
std::string Rfc3339(std::chrono::system_clock::time_point t, bool utc);

}  // namespace zv::platform::gantry
