#include "router/utils/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "commons/log/line_format.h"
#include "commons/sawmill/sawmill.h"
#include "platform/core/path.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"
#include "platform/tracing/span.h"

namespace zv::router::utils::log {
namespace {

constexpr std::string_view kEsc = "\x1b";
constexpr std::string_view kReset = "\x1b[0m";

using platform::strings::ToLowerAscii;

void DefaultStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
void DefaultStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}
void DefaultExit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

LoggerOptions WithDefaults(LoggerOptions o) {
  if (!o.clock) o.clock = [] { return std::chrono::system_clock::now(); };
  if (!o.stdout_sink) o.stdout_sink = DefaultStdout;
  if (!o.stderr_sink) o.stderr_sink = DefaultStderr;
  if (!o.exit) o.exit = DefaultExit;
  return o;
}

std::string LocalRfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + zv::format::Sprintf("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

std::string LogrusLevel(Level level) {
  if (level == Level::kWarn) return "warning";
  return ToLowerAscii(LevelText(level));
}

class AppFormatter final : public Formatter {
 public:
  AppFormatter(std::shared_ptr<const TraceIdExtractor> extractor, bool color)
      : extractor_(std::move(extractor)), color_(color) {}

  void Format(const Entry& e, std::string& out) const override {
    const std::string trace = extractor_->Extract(e.ctx);
    std::string caller;
    if (!e.caller_file.empty()) caller = zv::format::Sprintf("%s:%d", zv::path::Base(e.caller_file), e.caller_line);
    if (caller.size() > 30) caller = caller.substr(caller.size() - 30);
    commons::log::AppendTimestamp(e.time, out);
    out += ' ';
    const std::string level = "[" + zv::format::Sprintf("%-5s", LevelText(e.level)) + "]";
    if (color_) {
      out.append(kEsc).append("[36m").append("[zvgw]").append(kReset);
      out += ' ';
      const char* level_color = nullptr;
      switch (e.level) {
        case Level::kInfo: level_color = "[34m"; break;
        case Level::kWarn: level_color = "[31m"; break;
        case Level::kError:
        case Level::kFatal: level_color = "[31;1m"; break;
        default: break;
      }
      if (level_color != nullptr) {
        out.append(kEsc).append(level_color).append(level).append(kReset);
      } else {
        out += level;
      }
    } else {
      out += "[zvgw] ";
      out += level;
    }
    out += zv::format::Sprintf(" [%-16s] [%-30s] [main                ] - ", trace, caller);
    out.append(e.message);
    out += '\n';
  }

 private:
  std::shared_ptr<const TraceIdExtractor> extractor_;
  bool color_;
};

class JsonFormatter final : public Formatter {
 public:
  explicit JsonFormatter(bool caller) : caller_(caller) {}
  void Format(const Entry& e, std::string& out) const override {
    nlohmann::ordered_json j;
    if (caller_ && !e.caller_file.empty()) {
      j["file"] = zv::format::Sprintf("%s:%d", e.caller_file, e.caller_line);
      j["func"] = std::string(e.caller_function);
    }
    j["level"] = LogrusLevel(e.level);
    j["msg"] = std::string(e.message);
    j["time"] = LocalRfc3339(e.time);
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }

 private:
  bool caller_;
};

class TextFormatter final : public Formatter {
 public:
  explicit TextFormatter(bool caller) : caller_(caller) {}
  void Format(const Entry& e, std::string& out) const override {
    out += "time=" + Quote(LocalRfc3339(e.time));
    out += " level=" + LogrusLevel(e.level);
    out += " msg=" + Quote(e.message);
    if (caller_ && !e.caller_file.empty()) {
      out += " func=" + Quote(e.caller_function);
      out += " file=" + Quote(zv::format::Sprintf("%s:%d", e.caller_file, e.caller_line));
    }
    out += '\n';
  }

 private:
  static std::string Quote(std::string_view s) { return zv::format::Sprintf("%q", s); }
  bool caller_;
};

std::shared_ptr<commons::log::Logger>& CurrentSlot() {
  static std::shared_ptr<commons::log::Logger> slot = [] {
    utils::configmodel::LoggingAttributes attrs;
    attrs.Console = true;
    attrs.FilePath.clear();
    attrs.Level = "info";
    attrs.Format = "zvtext";
    attrs.Caller = false;
    return std::shared_ptr<commons::log::Logger>(CreateLogger(attrs, "", ""));
  }();
  return slot;
}

class CommonLoggerAdapter final : public commons::log::Logger {
 public:
  bool Enabled(commons::log::Level level) const override { return Current()->Enabled(level); }
  void Log(commons::log::Level level, const zv::Context& ctx, const commons::log::FormatText& format,
           zv::format::Args args) override {
    Current()->Log(level, ctx, format, args);
  }
};

}  // namespace

Level ParseLevel(std::string_view name) {
  const std::string n = ToLowerAscii(name);
  if (n.empty()) return Level::kInfo;
  if (n == "panic") return Level::kPanic;
  if (n == "fatal") return Level::kFatal;
  if (n == "error") return Level::kError;
  if (n == "warn" || n == "warning") return Level::kWarn;
  if (n == "info") return Level::kInfo;
  if (n == "debug") return Level::kDebug;
  if (n == "trace") return Level::kTrace;
  return Level::kPanic;
}

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "UNKNOWN";
}

Level FromCommon(commons::log::Level level) { return static_cast<Level>(6 - static_cast<int>(level)); }
commons::log::Level ToCommon(Level level) { return static_cast<commons::log::Level>(6 - static_cast<int>(level)); }

std::string DelegateTraceIdExtractor::Extract(const zv::Context* ctx) const {
  if (ctx == nullptr) return "";
  for (const auto& e : extractors_) {
    std::string id = e->Extract(ctx);
    if (!id.empty()) return id;
  }
  return "";
}

void DelegateTraceIdExtractor::AddTraceIdExtractor(std::shared_ptr<const TraceIdExtractor> extractor) {
  extractors_.push_back(std::move(extractor));
}

std::string JaegarTraceIdExtractor::Extract(const zv::Context* ctx) const {
  if (ctx == nullptr) return "";
  auto span = platform::tracing::SpanFromContext(*ctx);
  if (!span || !span->IsValid()) return "";
  return span->TraceIdText();
}

std::shared_ptr<const Formatter> NewAppFormatter(std::shared_ptr<const TraceIdExtractor> extractor, bool color) {
  if (!extractor) {
    auto delegate = std::make_shared<DelegateTraceIdExtractor>();
    delegate->AddTraceIdExtractor(std::make_shared<JaegarTraceIdExtractor>());
    extractor = std::move(delegate);
  }
  const char* disable = std::getenv("DEV_DISABLE_LOG_COLORS");
  const bool colored = color && !(disable != nullptr && std::string_view(disable) == "true");
  return std::make_shared<AppFormatter>(std::move(extractor), colored);
}

std::shared_ptr<const Formatter> NewJsonFormatter(bool caller) { return std::make_shared<JsonFormatter>(caller); }
std::shared_ptr<const Formatter> NewTextFormatter(bool caller) { return std::make_shared<TextFormatter>(caller); }

RouterLogger::RouterLogger(Level level, Output output, std::shared_ptr<const Formatter> formatter,
                           LoggerOptions options)
    : level_(level), output_(std::move(output)), formatter_(std::move(formatter)),
      options_(WithDefaults(std::move(options))) {}

bool RouterLogger::Enabled(commons::log::Level level) const {
  // A fatal call must reach Log even when hidden: it still ends the process.
  if (level == commons::log::Level::kFatal) return true;
  return static_cast<int>(FromCommon(level)) <= static_cast<int>(level_);
}

void RouterLogger::Log(commons::log::Level level, const zv::Context& ctx, const commons::log::FormatText& format,
                       zv::format::Args args) {
  const Level lvl = FromCommon(level);
  if (static_cast<int>(lvl) > static_cast<int>(level_)) {
    if (lvl == Level::kFatal) options_.exit(1);
    return;
  }
  std::string raw = zv::format::Vsprintf(format.text, args);
  // Outside input inside a message must not forge lines nor drive a terminal.
  std::string message;
  commons::log::SanitizeText(raw, commons::log::Breaks::kKeep, message);
  Write(lvl, &ctx, message, format.location.file_name(), format.location.line(), format.location.function_name());
  if (lvl == Level::kFatal) options_.exit(1);
  if (lvl == Level::kPanic) throw commons::log::Panic(message);
}

void RouterLogger::Write(Level level, const zv::Context* ctx, std::string_view message, std::string_view caller_file,
                         std::uint_least32_t caller_line, std::string_view caller_function) {
  if (static_cast<int>(level) > static_cast<int>(level_)) return;
  Entry e{options_.clock(), level, message, ctx, caller_file, caller_line, caller_function};
  std::string line;
  formatter_->Format(e, line);
  std::lock_guard lock(mu_);
  for (const auto& hook : hooks_) hook->Write(level, ctx, message, caller_file, caller_line, caller_function);
  if (auto st = output_(line); !st) {
    options_.stderr_sink(zv::format::Sprintf("Failed to write to log, %v\n", st.error()));
  }
}

void RouterLogger::AddHook(std::shared_ptr<RouterLogger> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

namespace {

std::shared_ptr<RouterLogger> CreateSingle(const utils::configmodel::LoggingAttributes& attrs, const std::string& log_dir,
                                           const std::string& archive_dir, LoggerOptions options) {
  options = WithDefaults(std::move(options));
  const Level level = ParseLevel(attrs.Level);
  RouterLogger::Output output;
  bool is_stdout = false;
  if (!attrs.FilePath.empty()) {
    auto writer = std::make_shared<commons::sawmill::Logger>();
    writer->Filename = attrs.FilePath.front() == '/' ? attrs.FilePath : log_dir + "/" + attrs.FilePath;
    writer->BackupDir = archive_dir;
    writer->Compress = attrs.Rotation.Compress;
    writer->MaxSize = attrs.Rotation.MaxSizeMb;
    writer->MaxAge = attrs.Rotation.MaxAgeDays;
    writer->MaxBackups = attrs.Rotation.MaxFiles;
    output = [writer](std::string_view line) -> zv::Status {
      auto n = writer->Write(line);
      if (!n) return zv::Fail(n.error());
      return zv::Ok();
    };
  } else if (attrs.Console) {
    is_stdout = true;
    output = [sink = options.stdout_sink](std::string_view line) -> zv::Status {
      sink(line);
      return zv::Ok();
    };
  } else {
    options.stderr_sink("Logging configuration has console=false but no filepath; writing to /dev/null.\n");
    output = [](std::string_view) -> zv::Status { return zv::Ok(); };
  }
  std::shared_ptr<const Formatter> formatter;
  if (attrs.Format == "json") {
    formatter = NewJsonFormatter(attrs.Caller);
  } else if (attrs.Format == "zvtext") {
    formatter = NewAppFormatter(nullptr, is_stdout);
  } else {
    formatter = NewTextFormatter(attrs.Caller);
  }
  return std::make_shared<RouterLogger>(level, std::move(output), std::move(formatter), std::move(options));
}

}  // namespace

std::shared_ptr<RouterLogger> CreateLogger(const utils::configmodel::LoggingAttributes& attrs, const std::string& log_dir,
                                           const std::string& archive_dir, LoggerOptions options) {
  if (attrs.Console && !attrs.FilePath.empty()) {
    auto file_attrs = attrs;
    file_attrs.Console = false;
    auto file_logger = CreateSingle(file_attrs, log_dir, archive_dir, options);
    auto console_attrs = attrs;
    console_attrs.FilePath.clear();
    file_logger->AddHook(CreateSingle(console_attrs, "", "", options));
    return file_logger;
  }
  return CreateSingle(attrs, log_dir, archive_dir, std::move(options));
}

std::shared_ptr<commons::log::Logger> Current() { return std::atomic_load(&CurrentSlot()); }

void SetCurrent(std::shared_ptr<commons::log::Logger> logger) {
  if (logger) std::atomic_store(&CurrentSlot(), std::move(logger));
}

std::shared_ptr<commons::log::Logger> CommonLogger() {
  static const auto adapter = std::make_shared<CommonLoggerAdapter>();
  return adapter;
}

void ExitFatal() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace zv::router::utils::log
