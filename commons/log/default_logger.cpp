#include "commons/log/default_logger.h"

#include <time.h>

#include <cstdio>

#include "commons/log/line_format.h"
#include "commons/log/process.h"

namespace zv::commons::log {

namespace {

constexpr std::string_view kTags[] = {"[TRACE] ", "[DEBUG] ", "[INFO ] ", "[WARN ] ",
                                      "[ERROR] ", "[FATAL] ", "[PANIC] "};

class DefaultLogger final : public Logger {
 public:
  explicit DefaultLogger(std::shared_ptr<LineLogger> out) : out_(std::move(out)) {}

  bool Enabled(Level) const override { return true; }

  void Log(Level level, const zv::Context&, const FormatText& format, zv::format::Args args) override {
    const auto index = static_cast<std::size_t>(level);
    std::string text(index < std::size(kTags) ? kTags[index] : kTags[2]);
    zv::format::Vappendf(text, format.text, args);
    std::string line;
    SanitizeText(text, Breaks::kKeep, line);
    out_->Print(line);
    if (level == Level::kFatal) internal::ExitProcess(1);
    if (level == Level::kPanic) throw Panic(std::move(text));
  }

 private:
  std::shared_ptr<LineLogger> out_;
};

}  // namespace

LineLogger::LineLogger(Output out, std::string prefix, unsigned flags, Clock clock)
    : out_(std::move(out)), prefix_(std::move(prefix)), flags_(flags), clock_(std::move(clock)) {}

std::shared_ptr<LineLogger> LineLogger::Stdout(std::string prefix, unsigned flags) {
  return std::make_shared<LineLogger>([](std::string_view line) { (void)internal::WriteFd(1, line); },
                                      std::move(prefix), flags);
}

std::shared_ptr<LineLogger> LineLogger::Stderr(std::string prefix, unsigned flags) {
  return std::make_shared<LineLogger>([](std::string_view line) { (void)internal::WriteFd(2, line); },
                                      std::move(prefix), flags);
}

void LineLogger::Print(std::string_view text) const {
  std::string line;
  line.reserve(prefix_.size() + text.size() + 32);
  if ((flags_ & kMsgPrefix) == 0) line += prefix_;
  if ((flags_ & (kDate | kTime | kMicroseconds)) != 0) {
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const time_t secs = static_cast<time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
    std::tm tm{};
    if ((flags_ & kUtc) != 0) {
      ::gmtime_r(&secs, &tm);
    } else {
      ::localtime_r(&secs, &tm);
    }
    char buf[40];
    if ((flags_ & kDate) != 0) {
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      line += buf;
    }
    if ((flags_ & (kTime | kMicroseconds)) != 0) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      line += buf;
      if ((flags_ & kMicroseconds) != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros - static_cast<long long>(secs) * 1000000));
        line += buf;
      }
      line += ' ';
    }
  }
  if ((flags_ & kMsgPrefix) != 0) line += prefix_;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  out_(line);
}

std::shared_ptr<Logger> NewDefaultLogger(std::shared_ptr<LineLogger> line_logger) {
  return std::make_shared<DefaultLogger>(std::move(line_logger));
}

}  // namespace zv::commons::log
