// The replicator's own log: one process-wide Logger that every part of the
// replicator writes to. From program start it is a console logger at info
// level; Init replaces it, once, with the service-log writer (standard error
// and the rolling file "replicator-service.log").
//
// Loggers are safe to use from any number of threads. Fatal lines end the
// process with status 1 (through the exit hook, which tests replace); Panic
// lines of the service-log writer throw commons::log::Panic after writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "commons/log/logger.h"
#include "platform/core/result.h"
#include "platform/format/format.h"

namespace zv::replicator::log {

// Level numbers: an entry is written when its number is at most the
// logger's level.
inline constexpr int kPanicLevel = 0;
inline constexpr int kFatalLevel = 1;
inline constexpr int kErrorLevel = 2;
inline constexpr int kWarnLevel = 3;
inline constexpr int kInfoLevel = 4;
inline constexpr int kDebugLevel = 5;
inline constexpr int kTraceLevel = 6;

// "panic" 0 ... "trace" 6 after lower-casing; any other text is 4 (info).
int StringToLevel(std::string_view text);

// What a call asks for; Print is Printf and Println.
enum class Op { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic, kPrint };

using FormatText = zv::commons::log::FormatText;

// One value of a call without a format, with the caller's location taken
// at the call site.
struct FirstValue {
  template <class T>
  FirstValue(const T& v, std::source_location loc = std::source_location::current())  // NOLINT: implicit by design
      : arg(Make(v)), location(loc) {}
  zv::format::Arg arg;
  std::source_location location;

 private:
  template <class T>
  static zv::format::Arg Make(const T& v) {
    if constexpr (std::is_array_v<T>) {
      return zv::format::Arg(std::string_view(v));
    } else {
      return zv::format::Arg(v);
    }
  }
};

// The message of a call without a format: the values in their default text
// form, with a blank only between two neighbours that are both not texts.
std::string Sprint(zv::format::Args args);
// Every value separated by a blank.
std::string Sprintln(zv::format::Args args);

// How a call gave its values: without a format (Info), with one (Infof),
// or as Println.
enum class Form { kPlain, kFormatted, kLine };

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one entry; each implementation builds the message from `form`,
  // `format` and `values` (see the .cpp). kFatal ends the process after the
  // line.
  virtual void Write(Op op, Form form, std::string_view format, zv::format::Args values,
                     const std::source_location& caller) = 0;
  // Whether a call of `op` would write anything. Fatal calls always proceed.
  virtual bool Enabled(Op op) const = 0;

#define ZV_RPLOG_OP(Name, OpValue)                        \
  template <class... A>                                   \
  void Name(FirstValue first, const A&... rest) {         \
    Plain(OpValue, Form::kPlain, first, rest...);         \
  }                                                       \
  template <class... A>                                   \
  void Name##f(FormatText format, const A&... args) {     \
    Formatted(OpValue, format, args...);                  \
  }
  ZV_RPLOG_OP(Trace, Op::kTrace)
  ZV_RPLOG_OP(Debug, Op::kDebug)
  ZV_RPLOG_OP(Info, Op::kInfo)
  ZV_RPLOG_OP(Warn, Op::kWarn)
  ZV_RPLOG_OP(Error, Op::kError)
  ZV_RPLOG_OP(Fatal, Op::kFatal)
  ZV_RPLOG_OP(Panic, Op::kPanic)
#undef ZV_RPLOG_OP

  template <class... A>
  void Printf(FormatText format, const A&... args) {
    Formatted(Op::kPrint, format, args...);
  }
  template <class... A>
  void Println(FirstValue first, const A&... rest) {
    Plain(Op::kPrint, Form::kLine, first, rest...);
  }

 private:
  template <class... A>
  void Plain(Op op, Form form, const FirstValue& first, const A&... rest) {
    if (!Enabled(op)) return;
    const zv::format::Arg packed[] = {first.arg, zv::format::Arg(rest)...};
    Write(op, form, "", packed, first.location);
  }
  template <class... A>
  void Formatted(Op op, const FormatText& format, const A&... args) {
    if (!Enabled(op)) return;
    if constexpr (sizeof...(A) == 0) {
      Write(op, Form::kFormatted, format.text, {}, format.location);
    } else {
      const zv::format::Arg packed[] = {zv::format::Arg(args)...};
      Write(op, Form::kFormatted, format.text, packed, format.location);
    }
  }
};

// The console logger of program start: "Info: " and the like on standard
// output (see the .cpp), at `level`. `out` receives each text (tests).
std::shared_ptr<Logger> NewDefaultLogger(int level, std::function<void(std::string_view)> out = nullptr);

// Seams of the service-log writer; the defaults are the real ones.
struct FileLoggerOptions {
  std::function<std::chrono::system_clock::time_point()> clock;
  // Standard error.
  std::function<void(std::string_view)> error_output;
};

// The service-log writer at `level` over the rolling file `log_path` (50 MB
// per file, 10 backups beside it, 3 days, local-time names, gzip).
std::shared_ptr<Logger> NewServiceFileLogger(int level, const std::string& log_path, FileLoggerOptions options = {});

// One line of the service log (without the trace id, which the replicator
// never has): time, "[zvrp]", level, trace id, the caller's last 30
// characters, "main" and the message, then a line feed.
std::string FormatLine(std::chrono::system_clock::time_point time, std::string_view level_name,
                       std::string_view trace_id, std::string_view caller, std::string_view message);
// "file.cpp:12" of a source location.
std::string CallerText(const std::source_location& loc);

// The process-wide logger.
std::shared_ptr<Logger> Get();
// Switches, once per process, to the service-log writer; later calls do
// nothing.
void Init(const std::string& log_path, std::string_view level_text);
// Replaces the process-wide logger (tests); returns the previous one.
// Puts the initial logger back, so that the service log's writer ends once
// its last user lets go of it; for the end of the program.
void Shutdown();
std::shared_ptr<Logger> SetForTesting(std::shared_ptr<Logger> logger);

// Ends the process with `code` through the exit hook. The default hook
// flushes and exits at once; a test's hook may throw to unwind instead.
[[noreturn]] void Exit(int code);
using ExitHook = std::function<void(int code)>;
// Replaces the hook; returns the previous one. A hook that returns is
// followed by the real exit.
ExitHook SetExitHookForTesting(ExitHook hook);

// The process-wide logger's Fatal and Fatalf, then the exit with status 1
// (also when the logger's own operation did not end the process).
template <class... A>
[[noreturn]] void Fatal(FirstValue first, const A&... rest) {
  const zv::format::Arg packed[] = {first.arg, zv::format::Arg(rest)...};
  Get()->Write(Op::kFatal, Form::kPlain, "", packed, first.location);
  Exit(1);
}
template <class... A>
[[noreturn]] void Fatalf(FormatText format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    Get()->Write(Op::kFatal, Form::kFormatted, format.text, {}, format.location);
  } else {
    const zv::format::Arg packed[] = {zv::format::Arg(args)...};
    Get()->Write(Op::kFatal, Form::kFormatted, format.text, packed, format.location);
  }
  Exit(1);
}

}  // namespace zv::replicator::log
