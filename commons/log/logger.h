// The logging interface every component writes to: seven levels, a context
// with each call (for the trace id and request values), Go-style format texts.
//
// Loggers are shared as std::shared_ptr<Logger> and are safe to use from any
// number of threads. A call checks Enabled() before anything is formatted, so
// a suppressed call costs a virtual call and a comparison.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/format/format.h"

namespace zv::commons::log {

enum class Level : int { kTrace = 0, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// A text naming a level, as written in the configuration.
using LoggerLevel = std::string;

// "trace" ... "panic"; unknown and empty texts give info. Case-insensitive.
Level ParseLevel(std::string_view text);
// The lower-case name of a level ("warn" for kWarn).
std::string_view LevelName(Level level);

// The exception a Panicfc raises after writing its line.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A format text with the caller's source location, taken implicitly at the
// call site so that every logging call records "file:line".
struct FormatText {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatText(const S& text, std::source_location loc = std::source_location::current())  // NOLINT: implicit by design
      : text(text), location(loc) {}
  std::string_view text;
  std::source_location location;
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Whether an entry at `level` would be written.
  virtual bool Enabled(Level level) const = 0;
  // Formats and writes one entry. For kFatal the process then exits with
  // status 1; for kPanic the call then throws Panic. Implementations that
  // discard entries may return from both.
  virtual void Log(Level level, const zv::Context& ctx, const FormatText& format, zv::format::Args args) = 0;

  template <class... A>
  void Tracefc(const zv::Context& ctx, FormatText format, const A&... args) { Emit(Level::kTrace, ctx, format, args...); }
  template <class... A>
  void Debugfc(const zv::Context& ctx, FormatText format, const A&... args) { Emit(Level::kDebug, ctx, format, args...); }
  template <class... A>
  void Infofc(const zv::Context& ctx, FormatText format, const A&... args) { Emit(Level::kInfo, ctx, format, args...); }
  template <class... A>
  void Warningfc(const zv::Context& ctx, FormatText format, const A&... args) { Emit(Level::kWarn, ctx, format, args...); }
  template <class... A>
  void Errorfc(const zv::Context& ctx, FormatText format, const A&... args) { Emit(Level::kError, ctx, format, args...); }
  template <class... A>
  void Fatalfc(const zv::Context& ctx, FormatText format, const A&... args) { Emit(Level::kFatal, ctx, format, args...); }
  template <class... A>
  void Panicfc(const zv::Context& ctx, FormatText format, const A&... args) { Emit(Level::kPanic, ctx, format, args...); }

 private:
  template <class... A>
  void Emit(Level level, const zv::Context& ctx, const FormatText& format, const A&... args) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      Log(level, ctx, format, {});
    } else {
      const zv::format::Arg packed[] = {zv::format::Arg(args)...};
      Log(level, ctx, format, packed);
    }
  }
};

// The one-operation views of a logger. Every Logger is each of them; library
// parts name the narrowest one they use.
using TraceLogger = Logger;
using InfoLogger = Logger;
using WarningLogger = Logger;
using ErrorLogger = Logger;
using FatalLogger = Logger;

// A logger that discards everything; Fatalfc and Panicfc return.
std::shared_ptr<Logger> NilLogger();

}  // namespace zv::commons::log
