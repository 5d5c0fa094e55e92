// Keeps a program's log levels in step with system.yaml: one call at
// start-up, after which a level changed in the file reaches every logger
// within the configuration watcher's polling interval.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "commons/log/factory.h"
#include "commons/log/logger.h"
#include "commons/sysconfig/sysconfig.h"
#include "platform/core/result.h"

namespace zv::commons::loglevels {

// Receives the application level and the per-name levels.
using ApplyLevelsFunc = std::function<void(log::LoggerLevel application,
                                           std::map<std::string, log::LoggerLevel, std::less<>> packages)>;

// The levels of `service` as `holder` resolves them now: the application
// level from "<service>.logging.application.level" ("" when no source sets
// it) and, per logger name, "<service>.logging.application.packages.<name>.level".
// Fails when the keys cannot be decoded.
struct Levels {
  log::LoggerLevel application;
  std::map<std::string, log::LoggerLevel, std::less<>> packages;
};
zv::Result<Levels> ReadLevels(const sysconfig::Holder& holder, std::string_view service);

// Hands the levels of `service` to `apply` now and again after every change
// of system.yaml that the holder's watcher handles; makes the watcher refresh
// the level keys. The holder must come from sysconfig::Load (it must offer
// sysconfig::ChangeNotifier), else nothing is followed and an error is
// returned. A reading that fails later is logged by the watcher and leaves
// the levels as they were. `apply` runs on the watcher's thread.
zv::Status FollowLogLevels(const std::shared_ptr<sysconfig::Holder>& holder, std::string_view service,
                           ApplyLevelsFunc apply);

// The same for a logger factory: its SetLevels receives the levels.
zv::Status FollowLogLevels(const std::shared_ptr<sysconfig::Holder>& holder, std::string_view service,
                           std::shared_ptr<log::LoggerFactory> factory);

}  // namespace zv::commons::loglevels
