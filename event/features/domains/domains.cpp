#include "event/features/domains/domains.h"

#include "event/utils/resterror/resterror.h"
#include "platform/encoding/json_dump.h"

namespace zv::event::features::domains {

platform::http::Handler NewDomainHandler(std::shared_ptr<cache::domain::Cache> domain_cache,
                                         std::shared_ptr<commons::log::Logger> logger) {
  return [domain_cache, logger](platform::http::ResponseWriter& w, platform::http::Request& r) {
    logger->Tracefc(r.Context(), "Get");
    auto domains = domain_cache->GetDomains();
    if (!domains) {
      const int status = domains.error().As<cache::domain::EmptyCacheError>() != nullptr ? 503 : 500;
      return utils::resterror::WriteError(w, status, domains.error().Text());
    }
    auto body = nlohmann::ordered_json::array();
    for (const auto& d : *domains) body.push_back(cache::domain::ToJson(d));
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(platform::encoding::DumpJson(body));
  };
}

Closer SetUpRoutesV1(utils::routes::RouteGroup group, const appcontext::ContextPtr& ctx,
                     const std::shared_ptr<auth::AuthenticationService>& auth,
                     std::shared_ptr<cache::domain::Cache> domain_cache) {
  auto domains = group.Group("/domains", auth->AuthRequired());
  domains.Use(auth->AdminRequired());
  domains.Handle("GET", "", NewDomainHandler(std::move(domain_cache), ctx->LoggerFactory()->GetLogger("domains")));
  return [] { return Ok(); };
}

}  // namespace zv::event::features::domains
