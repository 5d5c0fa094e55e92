#include "commons/log/factory.h"

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commons/log/line_format.h"
#include "commons/log/mdc.h"
#include "commons/log/process.h"
#include "commons/sawmill/sawmill.h"

namespace zv::commons::log {

namespace {

using Threshold = std::atomic<int>;
using Levels = std::map<std::string, LoggerLevel, std::less<>>;

std::string Sanitized(std::string_view text) {
  std::string out;
  SanitizeText(text, Breaks::kEscape, out);
  return out;
}

std::shared_ptr<sawmill::Logger> NewFileWriter(const LoggerConfig& config, const FileConfig& file,
                                               const LoggerFactoryOptions& options) {
  auto w = std::make_shared<sawmill::Logger>();
  w->CurrentTime = options.clock;
  w->Filename = sawmill::JoinPath(config.LogFolder, file.FileName);
  w->MaxSize = file.MaxSizeMb;
  w->MaxBackups = file.MaxFiles;
  w->MaxAge = file.MaxAgeDays;
  w->Compress = file.Compress;
  w->BackupDir = config.ArchivedLogFolder;
  return w;
}

FormattedLogWriter::Output ToFile(std::shared_ptr<sawmill::Logger> file) {
  return [file = std::move(file)](std::string_view line) -> zv::Status {
    auto r = file->Write(line);
    if (!r) return zv::Fail(r.error());
    return zv::Ok();
  };
}

// The file, then the console; a failing file also loses the console copy.
FormattedLogWriter::Output ToFileAndConsole(std::shared_ptr<sawmill::Logger> file,
                                            std::function<zv::Status(std::string_view)> console) {
  return [to_file = ToFile(std::move(file)), console = std::move(console)](std::string_view line) -> zv::Status {
    if (auto s = to_file(line); !s) return s;
    return console(line);
  };
}

// Everything the loggers of one factory share. It outlives the factory while
// any of its loggers lives.
struct FactoryState {
  FactoryState(LoggerConfig cfg, TraceIdExtractor extract, LoggerFactoryOptions opts)
      : config(std::move(cfg)), extractor(std::move(extract)), options(std::move(opts)) {
    if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
    if (!options.console) options.console = [](std::string_view line) { return internal::WriteFd(1, line); };
    if (!options.error_output) {
      options.error_output = [](std::string_view text) { (void)internal::WriteFd(2, text); };
    }
    if (!options.wait) {
      options.wait = [](const zv::Context& stop, std::chrono::seconds d) { return !stop.WaitFor(d); };
    }
    tag = FitWidth(Sanitized(config.ServiceName), 5);

    service_file = NewFileWriter(config, config.ApplicationLog, options);
    request_file = NewFileWriter(config, config.RequestLog, options);
    metrics_file = NewFileWriter(config, config.MetricsLog, options);
    traffic_file = NewFileWriter(config, config.TrafficLog, options);

    service_line.emplace(ToFile(service_file), LineForm::kServiceFile);
    console_line.emplace(options.console, LineForm::kServiceConsole, config.ServiceNameColor);
    auto message_only = [&](const std::shared_ptr<sawmill::Logger>& file, const FileConfig& fc) {
      return FormattedLogWriter(fc.Console ? ToFileAndConsole(file, options.console) : ToFile(file),
                                LineForm::kMessageOnly);
    };
    plain_line.emplace(message_only(service_file, config.ApplicationLog));
    request_line.emplace(message_only(request_file, config.RequestLog));
    metrics_line.emplace(message_only(metrics_file, config.MetricsLog));
    traffic_line.emplace(message_only(traffic_file, config.TrafficLog));

    app_threshold = std::make_shared<Threshold>(static_cast<int>(ParseLevel(config.ApplicationLevel)));

    auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
    stop_ctx = ctx;
    stop = cancel;
    StartRotation(service_file, config.ApplicationLog.RotationIntervalSecs);
    StartRotation(request_file, config.RequestLog.RotationIntervalSecs);
    StartRotation(metrics_file, config.MetricsLog.RotationIntervalSecs);
    StartRotation(traffic_file, config.TrafficLog.RotationIntervalSecs);
  }

  ~FactoryState() {
    stop();
    for (auto& t : rotators) t.join();
  }

  // N > 0: every N seconds for ever; N < 0: ten times, every -N seconds.
  void StartRotation(std::shared_ptr<sawmill::Logger> file, std::int64_t n) {
    if (n == 0) return;
    const std::chrono::seconds interval(n > 0 ? n : -n);
    const int times = n > 0 ? -1 : 10;
    rotators.emplace_back([file = std::move(file), interval, times, wait = options.wait,
                           report = options.error_output, stop = stop_ctx] {
      for (int done = 0; times < 0 || done < times; ++done) {
        if (!wait(stop, interval)) return;
        if (auto s = file->Rotate(); !s) {
          report(zv::format::Sprintf("Failed to rotate log %s: %v\n", file->ResolvedFilename(), s.error()));
        }
      }
    });
  }

  // The threshold of a named logger: its own level when set, else the
  // application's. Called with levels_mu held.
  int EffectiveLevel(std::string_view name) const {
    if (!name.empty()) {
      if (auto it = package_levels.find(name); it != package_levels.end() && !it->second.empty()) {
        return static_cast<int>(ParseLevel(it->second));
      }
    }
    return static_cast<int>(ParseLevel(application_level));
  }

  void Flush() {
    for (const auto& f : {service_file, request_file, metrics_file, traffic_file}) (void)f->Sync();
    std::fflush(nullptr);
  }

  LoggerConfig config;
  TraceIdExtractor extractor;
  LoggerFactoryOptions options;
  std::string tag;

  std::shared_ptr<sawmill::Logger> service_file, request_file, metrics_file, traffic_file;
  std::optional<FormattedLogWriter> service_line, console_line;
  std::optional<FormattedLogWriter> plain_line, request_line, metrics_line, traffic_line;

  std::mutex levels_mu;
  LoggerLevel application_level;
  Levels package_levels;
  std::shared_ptr<Threshold> app_threshold;
  std::map<std::string, std::shared_ptr<Threshold>, std::less<>> named_thresholds;

  zv::Context stop_ctx = zv::Context::Background();
  zv::CancelFunc stop;
  std::vector<std::thread> rotators;
};

// What distinguishes the loggers a factory hands out.
struct LoggerSpec {
  std::shared_ptr<const Threshold> threshold;  // null: every level is written
  const FormattedLogWriter* file = nullptr;
  const FormattedLogWriter* console = nullptr;
  bool service_line = false;               // builds the fields of a service line
  std::optional<std::string> logger_name;  // the "logger" field
  Breaks breaks = Breaks::kEscape;
};

class StandardLogger final : public Logger {
 public:
  StandardLogger(std::shared_ptr<FactoryState> state, LoggerSpec setup)
      : state_(std::move(state)), setup_(std::move(setup)) {}

  bool Enabled(Level level) const override {
    // Fatal and panic always end the call their way, written or not.
    return level >= Level::kFatal || Writes(level);
  }

  void Log(Level level, const zv::Context& ctx, const FormatText& format, zv::format::Args args) override {
    const bool write = Writes(level);
    std::string raw;
    if (write || level == Level::kPanic) zv::format::Vappendf(raw, format.text, args);
    std::string stack;
    if (level == Level::kPanic) stack = internal::CurrentStack();
    if (write) Write(level, ctx, format, raw, stack);
    if (level == Level::kFatal) {
      state_->Flush();
      internal::ExitProcess(1);
    }
    if (level == Level::kPanic) throw Panic(raw + "\n" + stack);
  }

 private:
  bool Writes(Level level) const {
    return setup_.threshold == nullptr ||
           static_cast<int>(level) >= setup_.threshold->load(std::memory_order_relaxed);
  }

  void Write(Level level, const zv::Context& ctx, const FormatText& format, std::string_view raw,
             std::string_view stack) const {
    std::string message;
    message.reserve(raw.size() + stack.size() + 1);
    SanitizeText(raw, setup_.breaks, message);
    if (!stack.empty()) {
      message += '\n';
      message += stack;
    }
    Event event{state_->options.clock(), format.location.file_name(), format.location.line(), message, {}};
    if (!setup_.service_line) {
      Emit(event);
      return;
    }
    // Order matters: a later field of the same name wins, so MDC entries
    // override the logger's own fields.
    std::vector<EventField> fields;
    fields.reserve(8);
    fields.push_back({"level", LevelName(level)});
    fields.push_back({"application", state_->tag});
    if (setup_.logger_name) fields.push_back({"logger", *setup_.logger_name});
    fields.push_back({"threadid", "main"});
    std::string trace_id;
    if (state_->extractor) {
      trace_id = Sanitized(state_->extractor(ctx));
      if (!trace_id.empty()) fields.push_back({"traceId", trace_id});
    }
    std::vector<std::string> mdc_texts;
    if (const Mdc* mdc = GetMdc(ctx); mdc != nullptr && !mdc->empty()) {
      mdc_texts.reserve(mdc->size() * 2);
      for (const auto& [name, value] : *mdc) {
        mdc_texts.push_back(Sanitized(name));
        mdc_texts.push_back(Sanitized(value));
      }
      for (std::size_t i = 0; i < mdc_texts.size(); i += 2) {
        // The line's own time, caller and message cannot be replaced.
        const std::string_view name = mdc_texts[i];
        if (name == "time" || name == "caller" || name == "message") continue;
        fields.push_back({mdc_texts[i], mdc_texts[i + 1]});
      }
    }
    event.fields = fields;
    Emit(event);
  }

  void Emit(const Event& event) const {
    if (setup_.file != nullptr) setup_.file->Write(event);
    if (setup_.console != nullptr) setup_.console->Write(event);
  }

  std::shared_ptr<FactoryState> state_;
  LoggerSpec setup_;
};

class StandardFactory final : public LoggerFactory {
 public:
  explicit StandardFactory(std::shared_ptr<FactoryState> state) : state_(std::move(state)) {
    SetLevels(state_->config.ApplicationLevel, state_->config.PackageLevels);
  }

  std::shared_ptr<Logger> GetLogger(std::string_view name) override {
    LoggerSpec setup;
    setup.threshold = NamedThreshold(name);
    setup.file = &*state_->service_line;
    setup.console = &*state_->console_line;
    setup.service_line = true;
    setup.logger_name = Sanitized(name);
    return std::make_shared<StandardLogger>(state_, std::move(setup));
  }

  std::shared_ptr<Logger> GetRootLogger() override {
    LoggerSpec setup;
    setup.threshold = state_->app_threshold;
    setup.file = &*state_->service_line;
    setup.service_line = true;
    return std::make_shared<StandardLogger>(state_, std::move(setup));
  }

  std::shared_ptr<Logger> GetPlainLogger() override {
    // Banners and the effective configuration span several lines.
    return MessageOnly(&*state_->plain_line, state_->app_threshold, Breaks::kKeep);
  }
  std::shared_ptr<Logger> GetRequestLogger() override {
    return MessageOnly(&*state_->request_line, nullptr, Breaks::kEscape);
  }
  std::shared_ptr<Logger> GetMetricsLogger() override {
    // Metrics text is one multi-line entry.
    return MessageOnly(&*state_->metrics_line, nullptr, Breaks::kKeep);
  }
  std::shared_ptr<Logger> GetTrafficLogger() override {
    return MessageOnly(&*state_->traffic_line, nullptr, Breaks::kEscape);
  }

  void SetLevels(LoggerLevel application_level, Levels package_levels) override {
    std::lock_guard lock(state_->levels_mu);
    state_->application_level = std::move(application_level);
    state_->package_levels = std::move(package_levels);
    state_->app_threshold->store(state_->EffectiveLevel(""), std::memory_order_relaxed);
    for (auto& [name, threshold] : state_->named_thresholds) {
      threshold->store(state_->EffectiveLevel(name), std::memory_order_relaxed);
    }
  }

  void Flush() override { state_->Flush(); }

 private:
  std::shared_ptr<const Threshold> NamedThreshold(std::string_view name) {
    if (name.empty()) return state_->app_threshold;
    std::lock_guard lock(state_->levels_mu);
    auto it = state_->named_thresholds.find(name);
    if (it == state_->named_thresholds.end()) {
      it = state_->named_thresholds
               .emplace(std::string(name), std::make_shared<Threshold>(state_->EffectiveLevel(name)))
               .first;
    }
    return it->second;
  }

  std::shared_ptr<Logger> MessageOnly(const FormattedLogWriter* writer, std::shared_ptr<const Threshold> threshold,
                                      Breaks breaks) {
    LoggerSpec setup;
    setup.threshold = std::move(threshold);
    setup.file = writer;
    setup.breaks = breaks;
    return std::make_shared<StandardLogger>(state_, std::move(setup));
  }

  std::shared_ptr<FactoryState> state_;
};

}  // namespace

std::shared_ptr<LoggerFactory> InitLoggerFactory(LoggerConfig config, TraceIdExtractor trace_id_extractor,
                                                 LoggerFactoryOptions options) {
  auto state = std::make_shared<FactoryState>(std::move(config), std::move(trace_id_extractor), std::move(options));
  return std::make_shared<StandardFactory>(std::move(state));
}

}  // namespace zv::commons::log
