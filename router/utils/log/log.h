// The router's logging: the logger factory (CreateLogger) for its three logs
// in the formats "zvtext" (the router's own line), "json" and a plain text
// layout, on a rolling file and/or the console, and the process-wide current
// application logger that every router line goes through (logf, Fatalfc,
// CommonLogger).
//
// Loggers are safe to use from any number of threads; the current logger is
// swapped atomically, so each call uses either the old or the new one whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/log/logger.h"
#include "commons/utils/panicutil/panicutil.h"
#include "platform/context/context.h"
#include "router/utils/configmodel/config.h"

namespace zv::router::utils::log {

// Levels from the most to the least severe; an entry is written when its
// level is at most the logger's.
enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// Names are matched without regard to case; "warning" is warn. An empty name
// gives info; any other unknown name gives panic (only panic lines pass).
Level ParseLevel(std::string_view name);
// "PANIC" ... "TRACE", "WARN" for warn, "UNKNOWN" outside the table.
std::string_view LevelText(Level level);

Level FromCommon(commons::log::Level level);
commons::log::Level ToCommon(Level level);

// One log entry as handed to a formatter.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view message;
  const zv::Context* ctx = nullptr;  // may be null
  std::string_view caller_file;      // a path; empty when unknown
  std::uint_least32_t caller_line = 0;
  std::string_view caller_function;
};

// The trace id of the work a context belongs to, or "".
class TraceIdExtractor {
 public:
  virtual ~TraceIdExtractor() = default;
  virtual std::string Extract(const zv::Context* ctx) const = 0;
};

// Asks its extractors in order; the first non-empty answer wins.
class DelegateTraceIdExtractor : public TraceIdExtractor {
 public:
  std::string Extract(const zv::Context* ctx) const override;
  void AddTraceIdExtractor(std::shared_ptr<const TraceIdExtractor> extractor);

 private:
  std::vector<std::shared_ptr<const TraceIdExtractor>> extractors_;
};

// The trace id of the router tracer's span in a context.
class JaegarTraceIdExtractor : public TraceIdExtractor {
 public:
  std::string Extract(const zv::Context* ctx) const override;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the entry's line, line feed included, to `out`.
  virtual void Format(const Entry& entry, std::string& out) const = 0;
};

// The zvtext formatter. A null extractor gives the Jaeger extractor; `color`
// colours the tag and level columns unless DEV_DISABLE_LOG_COLORS is
// exactly "true".
std::shared_ptr<const Formatter> NewAppFormatter(std::shared_ptr<const TraceIdExtractor> extractor, bool color);
// One JSON object per line: "time" (local, whole seconds), "level", "msg",
// and with `caller` "func" and "file".
std::shared_ptr<const Formatter> NewJsonFormatter(bool caller);
// time="..." level=... msg="..." (and func=, file= with `caller`).
std::shared_ptr<const Formatter> NewTextFormatter(bool caller);

// Seams for tests; the defaults are the real clock, standard output and
// standard error, and _exit.
struct LoggerOptions {
  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<void(std::string_view)> stdout_sink;
  std::function<void(std::string_view)> stderr_sink;
  std::function<void(int status)> exit;
};

// A levelled logger with one output, one formatter and optional hooks (the
// console copy). Log writes under the logger's lock; hooks run inside it.
class RouterLogger : public commons::log::Logger {
 public:
  using Output = std::function<zv::Status(std::string_view line)>;

  RouterLogger(Level level, Output output, std::shared_ptr<const Formatter> formatter, LoggerOptions options);

  bool Enabled(commons::log::Level level) const override;
  void Log(commons::log::Level level, const zv::Context& ctx, const commons::log::FormatText& format,
           zv::format::Args args) override;

  // Writes an already formatted message (never re-read as a format).
  void Write(Level level, const zv::Context* ctx, std::string_view message, std::string_view caller_file,
             std::uint_least32_t caller_line, std::string_view caller_function);

  // Every entry is also written, message unchanged, to `hook` at its level.
  void AddHook(std::shared_ptr<RouterLogger> hook);
  Level GetLevel() const { return level_; }

 private:
  Level level_;
  Output output_;
  std::shared_ptr<const Formatter> formatter_;
  LoggerOptions options_;
  std::mutex mu_;
  std::vector<std::shared_ptr<RouterLogger>> hooks_;
};

// Builds a logger from one log's settings (see the router's configuration).
// A relative FilePath is taken below `log_dir`; backups go to `archive_dir`.
// Console and file both set: the file logger, with a console copy hooked in.
std::shared_ptr<RouterLogger> CreateLogger(const utils::configmodel::LoggingAttributes& attrs, const std::string& log_dir,
                                           const std::string& archive_dir, LoggerOptions options = {});

// The current application logger (initially a coloured console logger at
// info) and its replacement.
std::shared_ptr<commons::log::Logger> Current();
void SetCurrent(std::shared_ptr<commons::log::Logger> logger);

// An adapter onto the current application logger, for code written against
// the commons logging interface.
std::shared_ptr<commons::log::Logger> CommonLogger();

// Logs through the current application logger.
template <class... A>
void logf(const zv::Context& ctx, Level level, commons::log::FormatText format, const A&... args) {
  auto logger = Current();
  const auto common = ToCommon(level);
  if (!logger->Enabled(common)) return;
  if constexpr (sizeof...(A) == 0) {
    logger->Log(common, ctx, format, {});
  } else {
    const zv::format::Arg packed[] = {zv::format::Arg(args)...};
    logger->Log(common, ctx, format, packed);
  }
}

// Ends the process with status 1; used when the logger let a fatal line pass
// without exiting (or hid it).
[[noreturn]] void ExitFatal();

template <class... A>
[[noreturn]] void Fatalfc(const zv::Context& ctx, commons::log::FormatText format, const A&... args) {
  logf(ctx, Level::kFatal, format, args...);
  ExitFatal();
}

using commons::utils::panicutil::DoOrPanicWithMessage;

}  // namespace zv::router::utils::log
