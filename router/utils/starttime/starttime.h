// The start time of the process as the router's contexts carry it: the
// application puts it into its root context before the bootstrap, and the
// routing core reads it for the start banner. The key is immutable.
#pragma once

#include <chrono>

#include "platform/context/context.h"

namespace zv::router::utils::starttime {

inline const zv::ContextKey<std::chrono::system_clock::time_point> kApplicationStartTimeKey{"ApplicationStartTimeKey"};

}  // namespace zv::router::utils::starttime
