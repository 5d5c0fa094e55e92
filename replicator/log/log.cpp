#include "replicator/log/log.h"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <mutex>

#include "commons/log/process.h"
#include "commons/sawmill/sawmill.h"

namespace zv::replicator::log {

namespace format = zv::format;

int StringToLevel(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "panic") return kPanicLevel;
  if (lower == "fatal") return kFatalLevel;
  if (lower == "error") return kErrorLevel;
  if (lower == "warn") return kWarnLevel;
  if (lower == "debug") return kDebugLevel;
  if (lower == "trace") return kTraceLevel;
  return kInfoLevel;
}

std::string Sprint(format::Args args) {
  std::string out;
  bool prev_text = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool is_text = args[i].kind() == format::Arg::Kind::kString;
    if (i > 0 && !is_text && !prev_text) out += ' ';
    out += format::Vsprintf("%v", args.subspan(i, 1));
    prev_text = is_text;
  }
  return out;
}

std::string Sprintln(format::Args args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += format::Vsprintf("%v", args.subspan(i, 1));
  }
  return out;
}

std::string CallerText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file) + ":" + std::to_string(loc.line());
}

namespace {

std::string Pad(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string UtcMillis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// --- console logger of program start ----------------------------------

class DefaultLogger final : public Logger {
 public:
  DefaultLogger(int level, std::function<void(std::string_view)> out) : level_(level), out_(std::move(out)) {}

  bool Enabled(Op op) const override {
    switch (op) {
      case Op::kTrace: return level_ >= kTraceLevel;
      case Op::kDebug: return level_ >= kDebugLevel;
      case Op::kInfo: return level_ >= kInfoLevel;
      case Op::kWarn: return level_ >= kWarnLevel;
      case Op::kError: return level_ >= kErrorLevel;
      case Op::kPanic: return level_ >= kPanicLevel;
      case Op::kFatal:
      case Op::kPrint: return true;
    }
    return true;
  }

  // Plain forms print their values separated by blanks and a line feed;
  // the "f" forms the formatted text as it stands.
  void Write(Op op, Form form, std::string_view format, format::Args values, const std::source_location&) override {
    if (!Enabled(op)) return;
    const std::string message =
        form == Form::kFormatted ? format::Vsprintf(format, values) : Sprintln(values) + "\n";
    std::string_view prefix;
    switch (op) {
      case Op::kTrace: prefix = "Trace: "; break;
      case Op::kDebug: prefix = "Debug: "; break;
      case Op::kInfo: prefix = "Info: "; break;
      case Op::kWarn: prefix = "Warn: "; break;
      case Op::kError: prefix = "Error: "; break;
      case Op::kPanic: prefix = "Panic: "; break;
      case Op::kFatal: prefix = level_ >= kFatalLevel ? "Fatal: " : ""; break;
      case Op::kPrint: break;
    }
    if (op != Op::kFatal || level_ >= kFatalLevel) Emit(std::string(prefix) + message);
    if (op == Op::kFatal) Exit(1);
  }

 private:
  void Emit(const std::string& text) {
    if (out_) {
      out_(text);
    } else {
      (void)commons::log::internal::WriteFd(STDOUT_FILENO, text);
    }
  }

  const int level_;
  std::function<void(std::string_view)> out_;
};

// --- service-log writer ------------------------------------------------

class ServiceFileLogger final : public Logger {
 public:
  ServiceFileLogger(int level, const std::string& path, FileLoggerOptions options)
      : level_(level), options_(std::move(options)) {
    file_.Filename = path;
    file_.MaxSize = 50;
    file_.MaxBackups = 10;
    file_.MaxAge = 3;
    file_.LocalTime = true;
    file_.Compress = true;
    if (options_.clock) file_.CurrentTime = options_.clock;
  }

  bool Enabled(Op op) const override {
    switch (op) {
      case Op::kTrace: return level_ >= kTraceLevel;
      case Op::kDebug: return level_ >= kDebugLevel;
      case Op::kInfo:
      case Op::kPrint: return level_ >= kInfoLevel;
      case Op::kWarn: return level_ >= kWarnLevel;
      case Op::kError: return level_ >= kErrorLevel;
      case Op::kFatal: return true;
      case Op::kPanic: return true;
    }
    return true;
  }

  void Write(Op op, Form form, std::string_view format, format::Args values,
             const std::source_location& caller) override {
    std::string_view level_name;
    switch (op) {
      case Op::kTrace:  // trace lines are written as debug lines
      case Op::kDebug: level_name = "DEBUG"; break;
      case Op::kInfo:
      case Op::kPrint: level_name = "INFO"; break;
      case Op::kWarn: level_name = "WARN"; break;
      case Op::kError: level_name = "ERROR"; break;
      case Op::kFatal: level_name = "FATAL"; break;
      case Op::kPanic: level_name = "PANIC"; break;
    }
    std::string message;
    switch (form) {
      case Form::kPlain: message = Sprint(values); break;
      case Form::kFormatted: message = format::Vsprintf(format, values); break;
      case Form::kLine: message = Sprintln(values); break;
    }
    if (Enabled(op)) {
      const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
      const std::string line = FormatLine(now, level_name, "", CallerText(caller), message);
      ErrorOutput(line);
      if (auto st = file_.Write(line); !st) {
        ErrorOutput("Failed to fire hook: " + st.error().Text() + "\n");
      }
    }
    if (op == Op::kFatal) {
      (void)file_.Sync();
      Exit(1);
    }
    if (op == Op::kPanic) throw commons::log::Panic(message);
  }

 private:
  void ErrorOutput(std::string_view text) {
    if (options_.error_output) {
      options_.error_output(text);
    } else {
      (void)commons::log::internal::WriteFd(STDERR_FILENO, text);
    }
  }

  const int level_;
  FileLoggerOptions options_;
  commons::sawmill::Logger file_;
};

struct Process {
  std::mutex mu;
  std::shared_ptr<Logger> logger = NewDefaultLogger(kInfoLevel);  // guarded by mu
  ExitHook exit_hook;                                             // guarded by mu
  std::once_flag init_once;
};

Process& TheProcess() {
  static Process* p = new Process();  // lives to the very end: logging may run during exit
  return *p;
}

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point time, std::string_view level_name,
                       std::string_view trace_id, std::string_view caller, std::string_view message) {
  if (caller.size() > 30) caller.remove_prefix(caller.size() - 30);
  std::string line;
  line.reserve(120 + message.size());
  line += UtcMillis(time);
  line += " [zvrp] [";
  line += Pad(level_name.empty() ? "UNKNOWN" : level_name, 5);
  line += "] [";
  line += Pad(trace_id, 16);
  line += "] [";
  line += Pad(caller, 30);
  line += "] [main                ] - ";
  line += message;
  line += '\n';
  return line;
}

std::shared_ptr<Logger> NewDefaultLogger(int level, std::function<void(std::string_view)> out) {
  return std::make_shared<DefaultLogger>(level, std::move(out));
}

std::shared_ptr<Logger> NewServiceFileLogger(int level, const std::string& log_path, FileLoggerOptions options) {
  return std::make_shared<ServiceFileLogger>(level, log_path, std::move(options));
}

std::shared_ptr<Logger> Get() {
  auto& p = TheProcess();
  std::lock_guard lock(p.mu);
  return p.logger;
}

void Init(const std::string& log_path, std::string_view level_text) {
  auto& p = TheProcess();
  std::call_once(p.init_once, [&] {
    auto logger = NewServiceFileLogger(StringToLevel(level_text), log_path);
    std::lock_guard lock(p.mu);
    p.logger = std::move(logger);
  });
}

void Shutdown() {
  auto logger = NewDefaultLogger(kInfoLevel);
  auto& p = TheProcess();
  std::lock_guard lock(p.mu);
  std::swap(p.logger, logger);
}

std::shared_ptr<Logger> SetForTesting(std::shared_ptr<Logger> logger) {
  auto& p = TheProcess();
  std::lock_guard lock(p.mu);
  std::swap(p.logger, logger);
  return logger;
}

ExitHook SetExitHookForTesting(ExitHook hook) {
  auto& p = TheProcess();
  std::lock_guard lock(p.mu);
  std::swap(p.exit_hook, hook);
  return hook;
}

void Exit(int code) {
  ExitHook hook;
  {
    auto& p = TheProcess();
    std::lock_guard lock(p.mu);
    hook = p.exit_hook;
  }
  if (hook) hook(code);
  commons::log::internal::ExitProcess(code);
}

}  // namespace zv::replicator::log
