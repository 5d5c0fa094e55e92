// A configuration bearer over a fixed record and a logger bearer that hands
// out one recording logger, for building the database bearer as the
// service's start does; an APM application that reports to a recording
// logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commons/log/testing/recording_logger.h"
#include "commons/newrelic/apm.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/logger_bearer.h"

namespace zv::metadata::base::db::testing {

class FixedConfigBearer final : public ConfigBearer {
 public:
  FixedConfigBearer(model::Config config, std::string default_url)
      : config_(std::make_shared<const model::Config>(std::move(config))), default_url_(std::move(default_url)) {}
  std::shared_ptr<const Config> Get() const override { return config_; }
  std::string GetDefaultDatabaseUrl() const override { return default_url_; }
  void PrintEffectiveConfig(const zv::Context&, commons::log::Logger&) const override {}
  std::shared_ptr<commons::sysconfig::Holder> SystemConfig() const override { return nullptr; }
  Status ValidateConfig(const zv::Context&, const std::shared_ptr<commons::log::Logger>&) override { return Ok(); }

 private:
  std::shared_ptr<const model::Config> config_;
  std::string default_url_;
};

class RecordingLoggerBearer final : public LoggerBearer {
 public:
  std::shared_ptr<commons::log::Logger> GetLogger(std::string_view name) const override {
    std::lock_guard<std::mutex> lock(mu_);
    names_.emplace_back(name);
    return logger;
  }
  std::shared_ptr<commons::log::Logger> GetMetricLogger() const override { return logger; }
  std::shared_ptr<commons::log::Logger> GetOnlyServiceLogger() const override { return logger; }
  std::shared_ptr<commons::log::Logger> GetPlainLogger() const override { return logger; }
  std::shared_ptr<commons::log::Logger> GetRequestLogger() const override { return logger; }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }

  std::shared_ptr<commons::log::testing::RecordingLogger> logger =
      std::make_shared<commons::log::testing::RecordingLogger>();

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> names_;
};

// A record with the service's defaults for the pool and quick retries.
inline model::Config DatabaseConfig(model::DatabaseType type, std::string url, std::string user,
                                     std::string password, std::int64_t attempts) {
  model::Config c;
  c.Database.Type = type;
  c.Database.Url = std::move(url);
  c.Database.Username = std::move(user);
  c.Database.Password = std::move(password);
  c.Database.MaxIdleConnections = 10;
  c.Database.MaxOpenConnections = 100;
  c.Database.WaitForConnectionTimeout = std::chrono::seconds(15);
  c.Database.SlowQueriesThreshold = std::chrono::seconds(5);
  c.Database.DisableParallelSelect = true;
  c.Keys.ReadAttempts = attempts;
  c.Keys.ReadIntervalDuration = std::chrono::milliseconds(20);
  return c;
}

// An APM application "md" whose harvests go to `metrics`, harvested only
// when the test asks.
inline Result<std::shared_ptr<commons::newrelic::Application>> ApmApplication(
    std::shared_ptr<commons::log::testing::RecordingLogger> metrics) {
  namespace nr = commons::newrelic;
  return nr::Application::New({nr::ConfigAppName("md"), nr::ConfigLicense(std::string(nr::kLicenseLength, 'k')),
                               nr::ConfigMetricsLogger(std::move(metrics)),
                               nr::ConfigHarvestPeriod(std::chrono::hours(1))});
}

}  // namespace zv::metadata::base::db::testing
