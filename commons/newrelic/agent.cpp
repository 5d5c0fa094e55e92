#include "commons/newrelic/agent.h"

#include "platform/format/format.h"
#include "platform/strings/strings.h"

namespace zv::commons::newrelic {

namespace {

constexpr std::chrono::nanoseconds kDefaultShutdownTimeout = std::chrono::seconds(10);

class loggerAdapter final : public AgentLogger {
 public:
  loggerAdapter(bool debug_enabled, std::shared_ptr<log::Logger> logger, zv::Context ctx)
      : debugEnabled_(debug_enabled), logger_(logger ? std::move(logger) : log::NilLogger()), ctx_(std::move(ctx)) {}

  // The text is finished: it goes out as "%s" so that verbs in it stay text.
  void Error(std::string_view msg, const LogContext& c) override {
    logger_->Errorfc(ctx_, "%s", StringifyLogMessageAndNRContext(msg, c));
  }
  void Warn(std::string_view msg, const LogContext& c) override {
    logger_->Warningfc(ctx_, "%s", StringifyLogMessageAndNRContext(msg, c));
  }
  void Info(std::string_view msg, const LogContext& c) override {
    logger_->Infofc(ctx_, "%s", StringifyLogMessageAndNRContext(msg, c));
  }
  void Debug(std::string_view msg, const LogContext& c) override {
    logger_->Debugfc(ctx_, "%s", StringifyLogMessageAndNRContext(msg, c));
  }
  bool DebugEnabled() const override { return debugEnabled_; }

 private:
  const bool debugEnabled_;
  const std::shared_ptr<log::Logger> logger_;
  const zv::Context ctx_;
};

class agent final : public Agent {
 public:
  agent(std::shared_ptr<Application> app, std::chrono::nanoseconds timeout)
      : nrApp_(std::move(app)), shutdownTimeout_(timeout) {}

  Status Close() override {
    if (nrApp_) nrApp_->Shutdown(shutdownTimeout_);
    return Ok();
  }
  std::shared_ptr<Application> GetNewRelicApp() const override { return nrApp_; }

  std::string Describe() const {
    return zv::format::Sprintf("&{nrApp:%p shutdownTimeout:%v}", static_cast<const void*>(nrApp_.get()),
                               shutdownTimeout_);
  }

 private:
  const std::shared_ptr<Application> nrApp_;
  const std::chrono::nanoseconds shutdownTimeout_;
};

}  // namespace

std::string GoFormat(const Agent& a, bool) {
  if (const auto* own = dynamic_cast<const agent*>(&a)) return own->Describe();
  return zv::format::Sprintf("&{nrApp:%p}", static_cast<const void*>(a.GetNewRelicApp().get()));
}

std::string StringifyLogMessageAndNRContext(std::string_view msg, const LogContext& context) {
  std::string out = zv::format::Sprintf("%s - ", msg);
  for (const auto& [k, v] : context) out += zv::format::Sprintf(" %s: %v ", k, v);
  return out;
}

std::shared_ptr<AgentLogger> NewLoggerAdapter(bool debug_enabled, std::shared_ptr<log::Logger> logger,
                                              zv::Context ctx) {
  return std::make_shared<loggerAdapter>(debug_enabled, std::move(logger), std::move(ctx));
}

std::shared_ptr<Agent> AgentOf(std::shared_ptr<Application> app, std::chrono::nanoseconds shutdown_timeout) {
  return std::make_shared<agent>(std::move(app), shutdown_timeout > std::chrono::nanoseconds::zero()
                                                     ? shutdown_timeout
                                                     : kDefaultShutdownTimeout);
}

Result<std::shared_ptr<Agent>> NewAgent(const zv::Context& ctx, AgentConfig config) {
  std::string service(platform::strings::TrimSpace(config.ServiceName));
  auto adapter = NewLoggerAdapter(config.EnableDebugLog, config.Logger, ctx);
  std::vector<ConfigOption> options = {
      ConfigAppName(zv::format::Sprintf("%s_%s", config.AppName, service)),
      ConfigLicense(config.LicenseKey),
      ConfigDistributedTracerEnabled(config.DistributedTracerEnabled),
      ConfigLogger(adapter),
  };
  for (auto& option : config.AdditionalOptions) options.push_back(std::move(option));
  auto app = Application::New(options);
  if (!app) return Fail(app.error());
  return AgentOf(std::move(*app), config.ShutdownTimeout);
}

}  // namespace zv::commons::newrelic
