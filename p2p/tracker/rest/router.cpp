#include "p2p/tracker/rest/router.h"

#include <exception>

#include "p2p/common/util/rest.h"
#include "platform/format/format.h"
#include "platform/http/server/router.h"
#include "replicator/utils/utils.h"

namespace zv::p2p::tracker::rest {
namespace {

namespace http = platform::http;

// A failing handler answers 500 instead of ending the process.
http::Middleware Recovery(std::shared_ptr<commons::log::Logger> logger) {
  return [logger](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    try {
      next(w, r);
    } catch (const std::exception& e) {
      logger->Errorfc(r.Context(), "Recovered from: %s", e.what());
      if (!w.Written()) w.WriteHeader(500);
    }
  };
}

}  // namespace

http::Middleware AssertTokenFunc(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                                 accessclient::models::ServiceId service_id,
                                 std::shared_ptr<common::authentication::CommonAuthService> auth) {
  return [ctx, logger, service_id, auth](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    auto abort = [&](std::string_view step, const zv::Error& err) {
      const std::string message =
          zv::format::Sprintf("token authentication failed to %s for request from %s: %v", step, r.Target(), err);
      logger->Warningfc(r.Context(), "%s", replicator::utils::ToUpperFirstLetter(message));
      auto body = common::rest::GetErrorResponseBytes(403, message);
      w.Headers().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(403);
      if (body) (void)w.Write(*body);  // nothing more to do for a client that left
    };
    auto token = replicator::utils::FromRequest(r);
    if (!token) return abort("parse token", token.error());
    if (auto st = auth->AssertToken(r.Context(), *token, service_id); !st) return abort("assert token", st.error());
    next(w, r);
  };
}

http::Handler InitTrackerHttpRouter(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                                    accessclient::models::ServiceId service_id,
                                    std::shared_ptr<TrackerHandler> handler,
                                    std::shared_ptr<common::authentication::CommonAuthService> auth) {
  // No redirect: it would answer before the token check.
  http::RouterOptions options;
  options.redirect_trailing_slash = false;
  auto router = std::make_shared<http::Router>(options);
  router->Use(Recovery(logger));
  router->Use(AssertTokenFunc(ctx, logger, std::move(service_id), std::move(auth)));
  auto group = router->Group("/api/v3/p2p");
  group.Handle("GET", "/tracker/peers", [handler](http::ResponseWriter& w, http::Request& r) { handler->GetPeers(w, r); });
  group.Handle("GET", "/tracker/join", [handler](http::ResponseWriter& w, http::Request& r) { handler->GetJoinKey(w, r); });
  group.Handle("POST", "/tracker/generate",
               [handler](http::ResponseWriter& w, http::Request& r) { handler->GenerateJoinKey(w, r); });
  group.Handle("POST", "/tracker/test", [handler](http::ResponseWriter& w, http::Request& r) { handler->Test(w, r); });
  logger->Debugfc(ctx, "HTTP router is set for tracker");
  return [router, logger](http::ResponseWriter& w, http::Request& r) {
    logger->Debugfc(r.Context(), "Tracker received HTTP request from %s for %s", r.RemoteAddr(), r.Target());
    router->Serve(w, r);
  };
}

}  // namespace zv::p2p::tracker::rest
