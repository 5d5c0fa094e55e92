// Small helpers the tracker and the peer share: the package type carried by
// a context, the host part of an address, and the log-level switch. Safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "commons/log/logger.h"
#include "p2p/common/config/config.h"
#include "platform/context/context.h"

namespace zv::p2p::common {

namespace packagetype {

// Names the package type of a download.
using PackageType = std::string;
inline const PackageType kGeneric = "Generic";
inline const PackageType kDocker = "Docker";
// The known types, in the order the tracker reports them.
inline const std::string_view kPackageTypes[] = {"Generic", "Docker"};

// A child context carrying `type`.
zv::Context ContextWithPackageType(const zv::Context& ctx, PackageType type);
// The type carried by `ctx`, even when empty; without one, logs a warning
// and answers "Generic".
PackageType FromContext(const zv::Context& ctx, zv::commons::log::Logger& logger);

}  // namespace packagetype

namespace netutil {

// The host of "host:port"; an address that does not split into exactly two
// parts at ":" comes back unchanged ("[::1]:8080" included).
std::string RetrieveHostFromAddress(std::string_view address);

}  // namespace netutil

namespace logs {

// True when the level, in lower case, is "debug" or "trace".
bool IsLevelDebugOrBelow(std::string_view log_level);
bool IsLevelDebugOrBelow(const config::CommonConfig& cfg);

// Whether our own debug lines (such as the route table at start) are
// written; set once at start, before any server is built.
void ConfigureWebModeByLogLevel(std::string_view log_level);
bool WebDebugMode();

}  // namespace logs

}  // namespace zv::p2p::common
