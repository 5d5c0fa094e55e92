// The small loggers of the access client library:
// - BootstrapLogger: the join's progress lines, routed by the calling service
//   to its own logger;
// - Logger: the levelled interface through which the library's caches,
//   streams and services log, with DefaultLogger writing to standard error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/format/format.h"

namespace zv::accessclient::utils::logger {

class BootstrapLogger {
 public:
  virtual ~BootstrapLogger() = default;
  virtual void Debug(const std::string& line) = 0;
  virtual void Info(const std::string& line) = 0;
};

// A BootstrapLogger over two optional functions; a missing one drops lines.
std::shared_ptr<BootstrapLogger> NewBootstrapLogger(std::function<void(const std::string&)> log_info,
                                                    std::function<void(const std::string&)> log_debug);

enum class Level { kDebug, kInfo, kWarn, kError, kPanic };

// Safe to share between threads.
class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one formatted line. For kPanic the implementation ends the
  // process (or, for test doubles, returns).
  virtual void Log(Level level, const zv::Context& ctx, std::string_view format, zv::format::Args args) = 0;

  template <class... A>
  void Debugf(const zv::Context& c, std::string_view f, const A&... a) { Emit(Level::kDebug, c, f, a...); }
  template <class... A>
  void Infof(const zv::Context& c, std::string_view f, const A&... a) { Emit(Level::kInfo, c, f, a...); }
  template <class... A>
  void Warnf(const zv::Context& c, std::string_view f, const A&... a) { Emit(Level::kWarn, c, f, a...); }
  template <class... A>
  void Errorf(const zv::Context& c, std::string_view f, const A&... a) { Emit(Level::kError, c, f, a...); }
  template <class... A>
  void Panicf(const zv::Context& c, std::string_view f, const A&... a) { Emit(Level::kPanic, c, f, a...); }

 private:
  template <class... A>
  void Emit(Level level, const zv::Context& c, std::string_view f, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      Log(level, c, f, {});
    } else {
      const zv::format::Arg packed[] = {zv::format::Arg(a)...};
      Log(level, c, f, packed);
    }
  }
};

// The library's own logger: one line on standard error, prefixed
// "DEBUG  ", "INFO  ", "WARN  " or "ERROR "; a panic line has no prefix and
// then aborts the process.
std::shared_ptr<Logger> DefaultLogger();

// `logger`, or DefaultLogger() when it is null.
inline std::shared_ptr<Logger> OrDefault(std::shared_ptr<Logger> logger) {
  return logger ? std::move(logger) : DefaultLogger();
}

}  // namespace zv::accessclient::utils::logger
