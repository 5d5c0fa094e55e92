#include "metadata/base/logger_bearer.h"

#include "commons/appinfo/appinfo.h"
#include "commons/loglevels/loglevels.h"
#include "metadata/common/log/log.h"

namespace zv::metadata::base {
namespace {

// Six lines, 78 columns each.
constexpr const char* kBannerArt[] = {
    R"( __  __      _            _       _          ____                             )",
    R"(|  \/  | ___| |_ __ _  __| | __ _| |_ __ _  / ___|  ___ _ ____   _____ _ __   )",
    R"(| |\/| |/ _ \ __/ _` |/ _` |/ _` | __/ _` | \___ \ / _ \ '__\ \ / / _ \ '__|  )",
    R"(| |  | |  __/ || (_| | (_| | (_| | || (_| |  ___) |  __/ |   \ V /  __/ |     )",
    R"(|_|  |_|\___|\__\__,_|\__,_|\__,_|\__\__,_| |____/ \___|_|    \_/ \___|_|     )",
    R"(                                                                              )",
};

commons::log::FileConfig FileSetting(const std::string& path, bool console, const model::ConfigLoggingRotation& r) {
  commons::log::FileConfig f;
  f.Compress = r.Compress;
  f.Console = console;
  f.FileName = path;
  f.MaxAgeDays = r.MaxAgeDays;
  f.MaxFiles = r.MaxFiles;
  f.MaxSizeMb = r.MaxSizeMb;
  f.RotationIntervalSecs = r.IntervalSeconds;
  return f;
}

// The traffic log is not configurable; it stays small.
commons::log::FileConfig TrafficSetting() {
  commons::log::FileConfig f;
  f.FileName = "metadata-traffic.log";
  f.MaxSizeMb = 1;
  f.MaxFiles = 1;
  f.MaxAgeDays = 1;
  return f;
}

class loggerBearer final : public LoggerBearer {
 public:
  loggerBearer(std::shared_ptr<ConfigBearer> config_bearer, std::shared_ptr<const HomeDirBearer> home,
               std::shared_ptr<commons::log::LoggerFactory> factory)
      : config_bearer_(std::move(config_bearer)), home_(std::move(home)), factory_(std::move(factory)) {}

  std::shared_ptr<commons::log::Logger> GetLogger(std::string_view name) const override {
    return factory_->GetLogger(name);
  }
  std::shared_ptr<commons::log::Logger> GetMetricLogger() const override { return factory_->GetMetricsLogger(); }
  std::shared_ptr<commons::log::Logger> GetOnlyServiceLogger() const override { return factory_->GetRootLogger(); }
  std::shared_ptr<commons::log::Logger> GetPlainLogger() const override { return factory_->GetPlainLogger(); }
  std::shared_ptr<commons::log::Logger> GetRequestLogger() const override { return factory_->GetRequestLogger(); }

 private:
  std::shared_ptr<ConfigBearer> config_bearer_;
  std::shared_ptr<const HomeDirBearer> home_;
  std::shared_ptr<commons::log::LoggerFactory> factory_;
};

}  // namespace

commons::log::LoggerConfig loggerConfigAdapter(const Config& config, const HomeDirBearer& home) {
  const auto& logging = config.Logging;
  commons::log::LoggerConfig c;
  c.ApplicationLevel = logging.Application.Level;
  c.ApplicationLog = FileSetting(logging.Application.FilePath, logging.Application.Console, logging.Application.Rotation);
  c.ArchivedLogFolder = home.ArchivedLogDir();
  c.LogFolder = home.LogDirectory();
  c.MetricsLog = FileSetting(logging.Metrics.FilePath.empty() ? "metrics.log" : logging.Metrics.FilePath,
                             logging.Metrics.Console, logging.Metrics.Rotation);
  for (const auto& [name, entry] : logging.Application.Packages) c.PackageLevels[name] = entry.Level;
  c.RequestLog = FileSetting(logging.Request.FilePath, logging.Request.Console, logging.Request.Rotation);
  c.ServiceName = "zvmt";
  c.ServiceNameColor = "34;1m";
  c.TrafficLog = TrafficSetting();
  return c;
}

std::string PackageLevel(const Config& config, std::string_view name) {
  const auto& packages = config.Logging.Application.Packages;
  auto it = packages.find(std::string(name));
  return it == packages.end() ? std::string() : it->second.Level;
}

std::string Banner(const std::string& version) {
  std::string out = "\n";
  for (const char* line : kBannerArt) out += std::string(line) + "\n";
  return out + " " + version + "\n" + std::string(78, ' ');
}

Result<std::shared_ptr<LoggerBearer>> NewLoggerBearer(const zv::Context& ctx,
                                                      std::shared_ptr<ConfigBearer> config_bearer,
                                                      std::shared_ptr<const HomeDirBearer> home,
                                                      commons::log::LoggerFactoryOptions options) {
  auto factory = commons::log::InitLoggerFactory(loggerConfigAdapter(*config_bearer->Get(), *home),
                                                 metadata::common::log::ExtractTraceId, std::move(options));
  Status follow = commons::loglevels::FollowLogLevels(config_bearer->SystemConfig(), "metadata", factory);
  if (!follow) return Fail(follow.error());
  factory->GetPlainLogger()->Debugfc(ctx, "%s", Banner(commons::appinfo::Version().Name()));
  return std::shared_ptr<LoggerBearer>(
      std::make_shared<loggerBearer>(std::move(config_bearer), std::move(home), std::move(factory)));
}

}  // namespace zv::metadata::base
