// Limits of the running process that a program sets once, at its start.
#pragma once

#include <cstdint>

#include "platform/core/result.h"

namespace zv::platform {

// Raises the soft limit of open descriptors to the hard limit, so that a
// program holding many connections does not run out before the system says
// it must. Returns the soft limit now in force. Call it first in main,
// before any thread starts.
Result<std::uint64_t> RaiseOpenFileLimit();

}  // namespace zv::platform
