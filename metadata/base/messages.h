// The metadata service's start-up key resolution and its start and
// completion messages.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "metadata/base/config_bearer.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::base {

// Waits up to Security.BootstrapKeysReadTimeoutSecs for the master and join
// keys of the bearer's holder; the join key must be hexadecimal. On failure
// logs the resolver's text at panic level through `logger` and returns it;
// the program ends.
Status MustResolveSecurityKeys(const zv::Context& ctx, const ConfigBearer& config_bearer,
                               const std::shared_ptr<commons::log::Logger>& logger);

// "Metadata (zvmt) service initialization started. Version: %s Revision: %s
// PID: %d Home: %s".
std::string InitializationStartMessage(const std::string& home);

// "Metadata (zvmt) service initialization completed in %.3f seconds.
// Listening on port: %s", the seconds from `start` to `now`.
std::string InitializationDoneMessage(std::chrono::steady_clock::time_point start, const ConfigBearer& config_bearer,
                                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace zv::metadata::base
