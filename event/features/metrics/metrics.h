// The metrics feature: GET /api/v1/metrics for administrators (the host and
// process metrics text, empty while event.metrics.enabled is off) and the
// periodic metrics log when the switch is on at start.
#pragma once

#include <functional>
#include <memory>

#include "event/appcontext/appcontext.h"
#include "event/auth/auth.h"
#include "event/utils/routes/routes.h"
#include "platform/core/result.h"
#include "platform/http/server/router.h"

namespace zv::event::features::metrics {

// Something the REST server closes at stop.
using Closer = std::function<Status()>;

// Mounts "/metrics" on `group` (guarded by AuthRequired, then AdminRequired)
// and starts the periodic log on the application context when enabled; the
// closer stops that log.
Closer SetUpRoutesV1(utils::routes::RouteGroup group, const appcontext::ContextPtr& ctx,
                     const std::shared_ptr<auth::AuthenticationService>& auth);

}  // namespace zv::event::features::metrics
