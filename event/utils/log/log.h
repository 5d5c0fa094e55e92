// The event service's request log line, its console logger and the helpers
// that put values into the lines of a context.
//
// Everything here is safe to use from any thread; a LoggableRequest belongs
// to the request it describes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "commons/log/logger.h"
#include "commons/log/mdc.h"
#include "platform/context/context.h"
#include "platform/grpcutil/metadata.h"
#include "platform/http/server/request.h"
#include "platform/http/server/response_writer.h"

namespace zv::event::utils::log {

using Time = std::chrono::system_clock::time_point;

// The console logger: "[INFO ] " and the message on standard output, no
// level filter; fatal ends the process with status 1.
std::shared_ptr<commons::log::Logger> ConsoleLogger();

// Outside text (an event's fields, a path, a user agent) is cut to this
// many bytes in a log line, so that no caller decides how much is written.
inline constexpr std::size_t kMaxLoggedText = 1024;

// `text` as a log line shows it: whole up to kMaxLoggedText bytes, else cut
// there and "..." added.
std::string Loggable(std::string_view text);

// An error as a log line shows it ("%v", or "%+v" with `plus`), cut as
// Loggable cuts: its text may quote a request, an answer or a stored URL.
std::string LoggableError(const zv::Error& err, bool plus = false);

// The trace id a context carries for log lines, or "".
std::string ExtractTraceId(const zv::Context& ctx);

// A copy of the context's named values with `values` added (replacing equal
// names), in a child context.
inline zv::Context WithMdcMultiValues(const zv::Context& ctx, const commons::log::Mdc& values) {
  return commons::log::WithMdcValues(ctx, values);
}

// What one request-log line says about a request or call.
class LoggableRequest {
 public:
  virtual ~LoggableRequest() = default;
  virtual std::string getClientIP() const = 0;
  virtual Time getEndTime() const = 0;
  virtual std::string getMethod() const = 0;
  virtual std::string getPath() const = 0;
  virtual std::int64_t getRequestContentLength() const = 0;
  virtual std::int64_t getResponseContentLength() const = 0;
  virtual int getResponseStatusCode() const = 0;
  virtual Time getStartTime() const = 0;
  virtual std::string getUserAgent() const = 0;
  virtual std::string getUserName() const = 0;
};

// A REST request once answered (or while the writer still buffers).
class RestLoggableRequest final : public LoggableRequest {
 public:
  RestLoggableRequest(const platform::http::ResponseWriter& w, const platform::http::Request& r, std::string user,
                      Time start, Time end)
      : w_(w), r_(r), user_(std::move(user)), start_(start), end_(end) {}
  // The peer, or for the local router the address it vouched for.
  std::string getClientIP() const override;
  Time getEndTime() const override { return end_; }
  std::string getMethod() const override { return r_.Method(); }
  std::string getPath() const override { return r_.RawPath(); }
  std::int64_t getRequestContentLength() const override;
  std::int64_t getResponseContentLength() const override;
  int getResponseStatusCode() const override { return w_.StatusCode(); }
  Time getStartTime() const override { return start_; }
  std::string getUserAgent() const override { return r_.Headers().Get("User-Agent"); }
  std::string getUserName() const override { return user_; }

 private:
  const platform::http::ResponseWriter& w_;
  const platform::http::Request& r_;
  std::string user_;
  Time start_;
  Time end_;
};

// A gRPC call, unary or stream.
class GrpcLoggableRequest final : public LoggableRequest {
 public:
  struct Fields {
    bool unary = true;
    std::string full_method;          // "/package.Service/Method"
    std::string user;                 // the authenticated subject
    std::string peer;                 // gRPC's peer text ("ipv4:127.0.0.1:5000")
    platform::grpcutil::Metadata md;  // incoming metadata
    Time start;
    Time end;
    grpc::Status handler_status;
  };
  explicit GrpcLoggableRequest(Fields f) : f_(std::move(f)) {}
  std::string getClientIP() const override;
  Time getEndTime() const override { return f_.end; }
  std::string getMethod() const override { return f_.unary ? "--UNA" : "--CST"; }
  std::string getPath() const override { return f_.full_method; }
  std::int64_t getRequestContentLength() const override { return -1; }
  std::int64_t getResponseContentLength() const override { return -1; }
  int getResponseStatusCode() const override { return static_cast<int>(f_.handler_status.error_code()); }
  Time getStartTime() const override { return f_.start; }
  std::string getUserAgent() const override;
  std::string getUserName() const override { return f_.user; }

 private:
  Fields f_;
};

// The IP of a gRPC peer text without its port; other kinds of address as
// they stand; "" for none.
std::string PeerClientIP(std::string_view peer);

// The request-log line: time (UTC, milliseconds, "Z"), trace id, client,
// user ("anonymous" when none), method (upper case), path, status, response
// and request sizes, duration in whole milliseconds and user agent, joined
// by "|".
std::string RequestLine(const zv::Context& ctx, const LoggableRequest& req);

// Writes RequestLine at info level through `logger` (the request logger).
void LogRequest(const zv::Context& ctx, commons::log::InfoLogger& logger, const LoggableRequest& req);

}  // namespace zv::event::utils::log
