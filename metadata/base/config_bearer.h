// The metadata service's one owner of its configuration: reads system.yaml
// through the system configuration holder, keeps the converted `Config`,
// validates it with retries at start, and replaces it whole when the file
// changes (the watched keys are the application log level and the levels of
// named loggers; every other key takes effect at the next start).
//
// Get may be called from any thread: readers take one snapshot and read
// every value they need from it. Creation, validation and the printing of
// the effective configuration run in the start-up task.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "commons/sysconfig/sysconfig.h"
#include "metadata/base/home.h"
#include "metadata/model/config.h"
#include "metadata/util/jobs/clock.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::base {

using model::Config;
// The service's name for the configuration holder.
using SystemConfig = commons::sysconfig::Holder;

class ConfigBearer {
 public:
  virtual ~ConfigBearer() = default;
  // The current record; never null.
  virtual std::shared_ptr<const Config> Get() const = 0;
  // The default of metadata.database.url for this home.
  virtual std::string GetDefaultDatabaseUrl() const = 0;
  // Logs every resolved key with its source at debug level (secrets masked).
  virtual void PrintEffectiveConfig(const zv::Context& ctx, commons::log::Logger& logger) const = 0;
  // The holder read at creation, whose watcher follows the file.
  virtual std::shared_ptr<commons::sysconfig::Holder> SystemConfig() const = 0;
  // Reads and checks the file up to Keys.ReadAttempts times, Keys.ReadInterval
  // apart, each try with a holder of its own (no watcher); on success
  // replaces the record. When no try succeeds, logs "Error reading
  // configuration from system.yaml : %v" at panic level and returns the
  // last error.
  virtual Status ValidateConfig(const zv::Context& ctx, const std::shared_ptr<commons::log::Logger>& logger) = 0;
};

struct ConfigBearerOptions {
  // Paces the validation's retries.
  std::shared_ptr<util::jobs::Clock> clock = util::jobs::RealClock();
  // How often the watcher looks at the file; zero: 2 s.
  std::chrono::nanoseconds poll_interval{0};
};

// Reads system.yaml of `home` with the service's defaults and starts its
// watcher on `ctx` (the start-up context). On failure logs "sysconfig
// library failed, %v" at error level and "Could not initialize config
// service %+v" at panic level through `logger` (the bootstrap logger) and
// returns the error.
Result<std::shared_ptr<ConfigBearer>> NewConfigBearer(const zv::Context& ctx, std::shared_ptr<const HomeDirBearer> home,
                                                      std::shared_ptr<commons::log::Logger> logger,
                                                      ConfigBearerOptions options = {});

// The defaults of every key the service reads, for `home`.
std::map<std::string, commons::sysconfig::Value> getDefaultConfig(const HomeDirBearer& home);

// The 25 effective settings by name ("Port", "Database.Type", ...); the APM
// licence key always shows "*****".
std::map<std::string, std::string> GetConfigInfo(const ConfigBearer& bearer);
// The settings as one text: a "Metadata Info" title, then a line per
// setting, its name padded to 52 characters, " | " and its value.
std::string GetMetadataInfoForLog(const ConfigBearer& bearer);

}  // namespace zv::metadata::base
