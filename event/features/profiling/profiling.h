// The runtime profiles under "/debug/pprof" (event.profiling.enabled): the
// stacks of every thread and a CPU profile, as gzip'd profile messages, for
// administrators only (the local router forwards "/event/..." from outside).
#pragma once

#include <memory>

#include "event/auth/auth.h"
#include "platform/http/server/router.h"

namespace zv::event::features::profiling {

// GET /debug/pprof/ (the list), /debug/pprof/goroutine (stacks) and
// /debug/pprof/profile?seconds=N (CPU, 30 s by default, at most 300).
void SetUpRoutes(platform::http::Router& router, const std::shared_ptr<auth::AuthenticationService>& auth);

}  // namespace zv::event::features::profiling
