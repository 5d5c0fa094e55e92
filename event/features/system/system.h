// The system feature: GET /api/v1/system/ping (the router's health check),
// GET /api/v1/system/service_id, and PUT /api/v1/system/support/bundle/:id,
// which answers an administrator with a zip of this service's share of a
// node's support bundle.
#pragma once

#include <functional>
#include <memory>

#include "event/appcontext/appcontext.h"
#include "event/auth/auth.h"
#include "event/features/system/bundle.h"
#include "event/utils/jsonschema/jsonschema.h"
#include "event/utils/routes/routes.h"
#include "platform/core/result.h"
#include "platform/http/server/router.h"

namespace zv::event::features::system {

using Closer = std::function<Status()>;

// Mounts "/system" on `group` (the REST server's /api/v1). Builds the bundle
// creator from the home, the configuration of this moment and the node
// information, and compiles the "support_bundle" schema; a schema that does
// not compile logs "Failed to initialize json schema validator; Error: %+v"
// at panic level, which ends the start. The closer drops the support-bundle
// aggregator's process-wide logger.
Closer SetUpRoutesV1(utils::routes::RouteGroup group, const appcontext::ContextPtr& ctx,
                     const std::shared_ptr<auth::AuthenticationService>& auth,
                     std::shared_ptr<const utils::jsonschema::JsonValidator> validator);

// The same over a bundle creator of the caller's choosing (tests).
Closer SetUpRoutesV1With(utils::routes::RouteGroup group, const appcontext::ContextPtr& ctx,
                         const std::shared_ptr<auth::AuthenticationService>& auth,
                         std::shared_ptr<const utils::jsonschema::JsonValidator> validator,
                         std::shared_ptr<SupportBundleService> bundles);

}  // namespace zv::event::features::system
