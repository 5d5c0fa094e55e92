// The mapped diagnostic context (MDC): named texts that a context carries and
// that every service-log line written with that context shows as extra fields
// ("[user][alice]").
//
// A map, once stored in a context, is never changed, so loggers read it
// without a lock: adding values copies the map into a new child context.
#pragma once

#include <map>
#include <string>

#include "platform/context/context.h"

namespace zv::commons::log {

using Mdc = std::map<std::string, std::string, std::less<>>;

// The MDC that `ctx` carries, or nullptr. Valid while `ctx` lives.
const Mdc* GetMdc(const zv::Context& ctx);

// A child of `ctx` whose MDC is `mdc`, replacing any it inherits.
zv::Context WithMdc(const zv::Context& ctx, Mdc mdc);

// A child of `ctx` whose MDC is a copy of the inherited one (if any) with
// `values` added; existing names take the new values.
zv::Context WithMdcValues(const zv::Context& ctx, const Mdc& values);

}  // namespace zv::commons::log
