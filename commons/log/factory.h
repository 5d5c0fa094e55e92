// The logger factory: one per program, built at start-up over the program's
// log files (service, request, metrics and traffic logs, each on its own
// rolling writer), handing out the loggers its components write to.
//
//   named (GetLogger)  service log + coloured console copy, per-name level
//   root               service log only, application level
//   plain              bare messages into the service log, application level
//   request/metrics/traffic  bare messages into their own log, every level
//
// Levels live in the factory and change at run time through SetLevels (the
// program calls it from its configuration listener); a logging call reads a
// cached threshold and never the configuration. A suppressed call formats
// nothing. File settings, console switches, the tag and its colour are fixed
// when the factory is built.
//
// The factory and its loggers are safe to use from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "commons/log/logger.h"
#include "platform/context/context.h"

namespace zv::commons::log {

// Settings of one log file.
struct FileConfig {
  bool Compress = false;                  // gzip the backups
  bool Console = false;                   // also copy lines to standard output (see above)
  std::string FileName;                   // joined under LogFolder
  std::int64_t MaxAgeDays = 0;            // <= 0: backups kept whatever their age
  std::int64_t MaxFiles = 0;              // backups kept; <= 0: all
  std::int64_t MaxSizeMb = 0;             // 0: 100
  std::int64_t RotationIntervalSecs = 0;  // > 0: rotate every N s; < 0: ten times every -N s; 0: never
};

// A program's logging settings.
struct LoggerConfig {
  LoggerLevel ApplicationLevel;  // level of the service log; empty: info
  FileConfig ApplicationLog;
  std::string ArchivedLogFolder;  // receives the backups of every log file
  std::string LogFolder;
  FileConfig MetricsLog;
  // Levels of named loggers; a name absent or mapped to "" follows
  // ApplicationLevel, a text naming no level means info.
  std::map<std::string, LoggerLevel, std::less<>> PackageLevels;
  FileConfig RequestLog;
  std::string ServiceName;       // service tag ("zvmt"), cut or padded to 5 characters
  std::string ServiceNameColor;  // terminal colour of the tag ("34;1m"); empty: none
  FileConfig TrafficLog;
};

// The trace id of the request a context belongs to, or "".
using TraceIdExtractor = std::function<std::string(const zv::Context&)>;

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;

  // A logger of the service log named `name`, with a console copy. Loggers of
  // one name share their level; fetch once and keep it.
  virtual std::shared_ptr<Logger> GetLogger(std::string_view name) = 0;
  virtual std::shared_ptr<Logger> GetMetricsLogger() = 0;
  virtual std::shared_ptr<Logger> GetPlainLogger() = 0;
  virtual std::shared_ptr<Logger> GetRequestLogger() = 0;
  virtual std::shared_ptr<Logger> GetRootLogger() = 0;
  virtual std::shared_ptr<Logger> GetTrafficLogger() = 0;

  // Replaces the application level and the per-name levels; every logger
  // follows from its next call. The configuration listener calls this.
  virtual void SetLevels(LoggerLevel application_level,
                         std::map<std::string, LoggerLevel, std::less<>> package_levels) = 0;

  // Flushes every log file to disk. Fatalfc calls it before the exit.
  virtual void Flush() = 0;
};

// Seams for tests and benchmarks; the defaults are the real ones.
struct LoggerFactoryOptions {
  // The clock of line times and backup names.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Standard output and standard error.
  std::function<zv::Status(std::string_view)> console;
  std::function<void(std::string_view)> error_output;
  // Waits `interval` between periodic rotations; returns false when `stop`
  // ended first (the factory is being destroyed).
  std::function<bool(const zv::Context& stop, std::chrono::seconds interval)> wait;
};

// Builds the factory. It cannot fail: log files are opened at their first
// line, and a folder that cannot be written only loses lines. A null
// extractor gives no trace ids.
std::shared_ptr<LoggerFactory> InitLoggerFactory(LoggerConfig config, TraceIdExtractor trace_id_extractor,
                                                 LoggerFactoryOptions options = {});

}  // namespace zv::commons::log
