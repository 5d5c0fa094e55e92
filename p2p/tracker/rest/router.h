// The tracker's REST router: every request, routed or not, first passes the
// administrator token check; the four routes live under "/api/v3/p2p".
// Built once at start; the returned handler is safe for concurrent use.
#pragma once

#include <memory>

#include "accessclient/models/service_id.h"
#include "commons/log/logger.h"
#include "p2p/common/auth/authentication.h"
#include "p2p/tracker/rest/rest.h"
#include "platform/context/context.h"
#include "platform/http/server/handler.h"

namespace zv::p2p::tracker::rest {

// 403 with {"errors":[{"status":403,"message":...}]} unless the request
// carries "Authorization: Bearer <token>" of an administrator valid for
// `service_id`.
platform::http::Middleware AssertTokenFunc(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                                           accessclient::models::ServiceId service_id,
                                           std::shared_ptr<common::authentication::CommonAuthService> auth);

platform::http::Handler InitTrackerHttpRouter(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                                              accessclient::models::ServiceId service_id,
                                              std::shared_ptr<TrackerHandler> handler,
                                              std::shared_ptr<common::authentication::CommonAuthService> auth);

}  // namespace zv::p2p::tracker::rest
