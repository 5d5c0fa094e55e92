// The metadata service's loggers, made once the configuration is read: the
// service log (named loggers, the root and the plain logger), the request
// log and the metrics log, with the trace id of each line's context.
//
// The bearer and its loggers are safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/log/factory.h"
#include "commons/log/logger.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/home.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::base {

class LoggerBearer {
 public:
  virtual ~LoggerBearer() = default;
  // A logger of the service log; its level is that of its name's entry under
  // metadata.logging.application.packages, else the application level.
  virtual std::shared_ptr<commons::log::Logger> GetLogger(std::string_view name) const = 0;
  virtual std::shared_ptr<commons::log::Logger> GetMetricLogger() const = 0;
  // The service log file only, at the application level.
  virtual std::shared_ptr<commons::log::Logger> GetOnlyServiceLogger() const = 0;
  // Bare messages in the service log.
  virtual std::shared_ptr<commons::log::Logger> GetPlainLogger() const = 0;
  virtual std::shared_ptr<commons::log::Logger> GetRequestLogger() const = 0;
};

// The logging settings of `config` under `home`: service "zvmt" in bold blue,
// the three configured logs ("metrics.log" when the metrics log has no
// name) and a fixed, small traffic log.
commons::log::LoggerConfig loggerConfigAdapter(const Config& config, const HomeDirBearer& home);

// The level of `name`'s entry in the application log's packages; "" when it
// has none (the logger then follows the application level).
std::string PackageLevel(const Config& config, std::string_view name);

// Builds the logger factory from the bearer's current configuration, makes
// the loggers' levels follow system.yaml from then on, and logs the banner
// at debug level through the plain logger. `options` are the factory's seams.
Result<std::shared_ptr<LoggerBearer>> NewLoggerBearer(const zv::Context& ctx,
                                                      std::shared_ptr<ConfigBearer> config_bearer,
                                                      std::shared_ptr<const HomeDirBearer> home,
                                                      commons::log::LoggerFactoryOptions options = {});

// The banner: "Metadata Server" in six lines of art 78 columns wide, then a
// blank and `version`, a line break and 78 blanks.
std::string Banner(const std::string& version);

}  // namespace zv::metadata::base
