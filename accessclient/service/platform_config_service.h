// The platform configuration service: named JSON entries of the access
// service, each with a revision, read through a local cache, written with a
// revision check, updated read-modify-write with retries until a deadline,
// and kept coherent by a stream of change events held open for the life of
// the access client. Each instance has its own cache and stream.
//
// Register every entry's factory (AddFactory) before using the service.
// Entry values are never logged: they hold secrets such as join keys.
// Safe to share between threads once the factories are registered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessclient/grpc_client/grpc_client.h"
#include "accessclient/models/trace_id.h"
#include "accessclient/platform_config_cache/platform_config_cache.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::service {

using platform_config_cache::ConfigFactory;
using platform_config_cache::ConfigValue;

struct ConfigEntity {
  std::string ConfigKey{};
  // The caller's own copy of the entry's value; null when the entry is empty.
  std::shared_ptr<ConfigValue> Data{};

  // The revision Data is based on; 0 for an entity a caller builds.
  std::int64_t Revision() const { return revision_; }

 private:
  friend class PlatformConfigServiceImpl;
  std::int64_t revision_ = 0;
};

// The new value from the current one (null when the entry is empty), or an
// error that ends the update.
using Apply = std::function<Result<std::shared_ptr<ConfigValue>>(std::shared_ptr<ConfigValue> current)>;

class PlatformConfigService {
 public:
  virtual ~PlatformConfigService() = default;
  virtual void AddFactory(const std::string& key, ConfigFactory factory) = 0;
  // Read-modify-write, retried after each refused write until it succeeds,
  // `apply` fails, or the deadline passes (the error then names the last
  // failure too).
  virtual Status AtomicUpdate(const zv::Context& ctx, const std::string& key, Apply apply) = 0;
  virtual Result<ConfigEntity> GetConfig(const zv::Context& ctx, const std::string& key) = 0;
  // Writes the entity's data as the next revision. Fails locally with
  // "input data is based on old revision" when the cached revision is
  // newer; after a write the access service refused, the cached entry is
  // dropped so the next read is fresh.
  virtual Status SetConfig(const zv::Context& ctx, const ConfigEntity& entity) = 0;
};

// Durations of 0 take the defaults: a stream lives 300 s, attempts of an
// update are 100 ms apart, an update may take 60 s. The change stream runs
// under `lifecycle` until it ends.
std::shared_ptr<PlatformConfigService> NewAccessPlatformConfigService(
    const zv::Context& lifecycle, std::shared_ptr<grpc_client::AccessGrpcClientProducer> producer,
    std::optional<models::TraceIdSupplier> supplier, std::chrono::nanoseconds resubscribe_cycle,
    std::chrono::nanoseconds retry_poll_interval, std::chrono::nanoseconds retry_deadline);

}  // namespace zv::accessclient::service
