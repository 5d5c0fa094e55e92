// A logger for the time before a program's logger factory exists: each call
// writes one line, the level tag ("[INFO ] ") and the message, through a
// plain line logger. It ignores its context and filters no level.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/log/logger.h"

namespace zv::commons::log {

// The simple line logger underneath: an optional header (prefix, date, time)
// before each text, and a newline after it when it lacks one. Safe to share
// between threads; each line reaches the output in one call.
class LineLogger {
 public:
  enum Flag : unsigned {
    kDate = 1,          // 2009/01/23
    kTime = 2,          // 01:23:23
    kMicroseconds = 4,  // 01:23:23.123123 (implies kTime)
    kUtc = 32,          // date and time in UTC, not local time
    kMsgPrefix = 64,    // the prefix goes after the date and time
  };
  using Output = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  LineLogger(Output out, std::string prefix = "", unsigned flags = 0, Clock clock = {});

  // Line loggers on the process's standard output and standard error.
  static std::shared_ptr<LineLogger> Stdout(std::string prefix = "", unsigned flags = 0);
  static std::shared_ptr<LineLogger> Stderr(std::string prefix = "", unsigned flags = 0);

  // Writes `text` as one line.
  void Print(std::string_view text) const;

 private:
  Output out_;
  std::string prefix_;
  unsigned flags_;
  Clock clock_;
};

// A Logger over `line_logger` (which must not be null). Panicfc throws Panic
// with the written text (tag included) after its line; Fatalfc ends the
// process with status 1 after its line.
std::shared_ptr<Logger> NewDefaultLogger(std::shared_ptr<LineLogger> line_logger);

}  // namespace zv::commons::log
