#include "event/cache/domain/domain.h"

#include <map>
#include <optional>
#include <shared_mutex>

#include "platform/format/format.h"

namespace zv::event::cache::domain {
namespace {

zv::Error EmptyCache() {
  return zv::Error("Domain cache not initialized.").WithDetail(std::make_shared<EmptyCacheError>());
}

zv::Error NotFound(const std::string& id) {
  auto detail = std::make_shared<NotFoundError>();
  detail->domainId = id;
  return zv::Error(zv::format::Sprintf("Domain with id '%s' was not found.", id)).WithDetail(std::move(detail));
}

Domain Convert(const httpclient::depotrix::Domain& d) {
  auto types = std::make_shared<std::vector<EventType>>();
  for (const auto& t : d.EventTypes) types->push_back({t.Id, t.Name, t.Description, t.PayloadSample});
  return Domain{d.Id, d.Name, d.Service, std::move(types)};
}

class domainCache final : public Cache {
 public:
  Result<Domain> GetDomainById(const std::string& id) const override {
    std::shared_lock lock(mu_);
    if (!domains_) return Fail(EmptyCache());
    auto it = domainMap_.find(id);
    if (it == domainMap_.end()) return Fail(NotFound(id));
    return it->second;
  }

  Result<std::vector<Domain>> GetDomains() const override {
    std::shared_lock lock(mu_);
    if (!domains_) return Fail(EmptyCache());
    return *domains_;
  }

  bool syncCache(const zv::Context& ctx, httpclient::depotrix::DepotrixClient& client, commons::log::Logger& logger) {
    logger.Tracefc(ctx, "Domain cache synchronization triggered");
    auto list = client.GetDomains(ctx);
    if (!list) {
      logger.Warningfc(ctx, "Domain cache is not updated because of error: %v", list.error());
      logger.Debugfc(ctx, "Error details: %+v", list.error());
      return false;
    }
    std::vector<Domain> domains;
    std::map<std::string, Domain> by_id;
    for (const auto& d : *list) {
      domains.push_back(Convert(d));
      by_id.insert_or_assign(domains.back().Id, domains.back());  // a later id wins
    }
    std::unique_lock lock(mu_);
    domains_ = std::move(domains);
    domainMap_ = std::move(by_id);
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Domain> domainMap_;       // guarded by mu_
  std::optional<std::vector<Domain>> domains_;    // guarded by mu_; set by the first fill
};

}  // namespace

nlohmann::ordered_json ToJson(const Domain& d) {
  nlohmann::ordered_json j;
  j["id"] = d.Id;
  j["name"] = d.Name;
  j["service"] = d.Service;
  if (d.EventTypes && !d.EventTypes->empty()) {
    auto& types = j["event_types"] = nlohmann::ordered_json::array();
    for (const auto& t : *d.EventTypes) {
      nlohmann::ordered_json e;
      e["id"] = t.Id;
      e["name"] = t.Name;
      if (!t.Description.empty()) e["description"] = t.Description;
      e["payload_sample"] = t.PayloadSample;
      types.push_back(std::move(e));
    }
  }
  return j;
}

std::shared_ptr<Cache> NewDomainCache(const zv::Context& ctx, sync::CacheOptions options) {
  auto cache = std::make_shared<domainCache>();
  sync::StartCacheRoutine(ctx, "Domain", std::move(options), cache);
  return cache;
}

std::shared_ptr<Cache> NewDomainCache(const appcontext::ContextPtr& ctx, std::shared_ptr<commons::log::Logger> logger) {
  return NewDomainCache(ctx->Inner(), sync::OptionsFrom(ctx, std::move(logger), ctx->Config()->Get().Event.DomainCache.Interval));
}

}  // namespace zv::event::cache::domain
