// The domains feature: GET /api/v1/domains for administrators, the event
// domains of the domain cache (503 until its first fill).
#pragma once

#include <functional>
#include <memory>

#include "event/appcontext/appcontext.h"
#include "event/auth/auth.h"
#include "event/cache/domain/domain.h"
#include "event/utils/routes/routes.h"
#include "platform/core/result.h"
#include "platform/http/server/router.h"

namespace zv::event::features::domains {

// Something the REST server closes at stop.
using Closer = std::function<Status()>;

// Mounts "/domains" on `group` (guarded by AuthRequired, then AdminRequired);
// the closer does nothing.
Closer SetUpRoutesV1(utils::routes::RouteGroup group, const appcontext::ContextPtr& ctx,
                     const std::shared_ptr<auth::AuthenticationService>& auth,
                     std::shared_ptr<cache::domain::Cache> domain_cache);

// The handler alone: 200 with the JSON array, 503 before the first fill,
// 500 with the error's text otherwise.
platform::http::Handler NewDomainHandler(std::shared_ptr<cache::domain::Cache> domain_cache,
                                         std::shared_ptr<commons::log::Logger> logger);

}  // namespace zv::event::features::domains
