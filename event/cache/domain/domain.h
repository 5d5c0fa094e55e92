// The event domains and their event types as the repository server lists
// them, refreshed in the background (event/cache/sync). The subscription
// test and GET /api/v1/domains read it.
//
// A Cache is safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/log/logger.h"
#include "event/cache/sync/sync.h"
#include "platform/core/error.h"

namespace zv::event::cache::domain {

struct EventType {
  std::string Id;
  std::string Name;
  std::string Description;  // left out of JSON when empty
  std::string PayloadSample;
};

struct Domain {
  std::string Id;
  std::string Name;
  std::string Service;
  // Shared between copies of the list; never changed once made.
  std::shared_ptr<const std::vector<EventType>> EventTypes;  // left out of JSON when empty
};

// {"id","name","service","event_types":[{"id","name","description","payload_sample"}]}
nlohmann::ordered_json ToJson(const Domain& d);

// Before the first fill: "Domain cache not initialized.".
struct EmptyCacheError final : ErrorDetail {};
// An id the cache does not hold: "Domain with id '%s' was not found.".
struct NotFoundError final : ErrorDetail {
  std::string domainId;
};

class Cache {
 public:
  virtual ~Cache() = default;
  // The domain of `id`; EmptyCacheError or NotFoundError otherwise.
  virtual Result<Domain> GetDomainById(const std::string& id) const = 0;
  // The domains in the repository server's order; EmptyCacheError before
  // the first fill.
  virtual Result<std::vector<Domain>> GetDomains() const = 0;
};

// An empty cache whose routine runs on `ctx` (see InitCacheRoutine).
std::shared_ptr<Cache> NewDomainCache(const zv::Context& ctx, sync::CacheOptions options);

// As above, with the application context's repository-server client, tracer
// and event.domainCache.interval.
std::shared_ptr<Cache> NewDomainCache(const appcontext::ContextPtr& ctx, std::shared_ptr<commons::log::Logger> logger);

}  // namespace zv::event::cache::domain
