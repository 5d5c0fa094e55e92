// The address this machine reaches the outside from.
#pragma once

#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::commons::utils::netutil {

// The local IPv4 address of the route towards a public address: a UDP socket
// is connected to it (which sends nothing) and its local address read.
// Errors are wrapped as "Could not detect local IP address"; a failure to
// close the socket is only logged through `logger` (which may be null).
zv::Result<std::string> DetectLocalIpAddressUsingExternalIP(const zv::Context& ctx,
                                                            const std::shared_ptr<log::Logger>& logger);

}  // namespace zv::commons::utils::netutil
