// The runtime profiles under "/debug/pprof" (event.profiling.enabled), for
// administrators only (the local router forwards "/event/..." from outside):
// the common table of commons/supportbundle/profiling/http, with errors in
// this service's JSON form.
#pragma once

#include <memory>

#include "event/auth/auth.h"
#include "event/utils/routes/routes.h"

namespace zv::event::features::profiling {

// Mounts the table under "/debug/pprof" of `root` behind AuthRequired and
// AdminRequired.
void SetUpRoutes(utils::routes::RouteGroup root, const std::shared_ptr<auth::AuthenticationService>& auth);

}  // namespace zv::event::features::profiling
