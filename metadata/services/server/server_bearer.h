// ServerBearer: the running node's identity and its visibility in the
// database. At construction it settles the service id ("zvmt@" and a
// lower-case ULID, shared by every node on one database under the entry
// "service_id"), writes the node's row in md_servers with a freshly drawn
// node unique id, and starts the heartbeat that stamps the row.
//
// The getters may be called from any thread; Close stops the heartbeat and
// joins its task, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "metadata/common/context/container/container.h"
#include "metadata/db/storage/servers/servers_storage.h"
#include "metadata/services/configuration/config_service.h"
#include "metadata/util/jobs/clock.h"
#include "metadata/util/jobs/epoch.h"
#include "metadata/util/serviceid/serviceid.h"
#include "platform/core/result.h"

namespace zv::metadata::services::server {

using ::zv::metadata::common::context::container::AppContainer;
using util::serviceid::ServiceId;

inline constexpr std::uint8_t kNodeIdBits = 10;
inline constexpr std::chrono::seconds kHeartbeatInterval{5};
inline constexpr const char* kServiceIdConfigName = "service_id";
// Draws of the node unique id before start-up gives up: a number another
// node's row holds is drawn again.
inline constexpr int kNodeUniqueIdDraws = 16;

class ServerBearer {
 public:
  virtual ~ServerBearer() = default;
  // Stops the heartbeat and returns once its task has ended. Always Ok.
  virtual Status Close() = 0;
  // The node id: the configured shared.node.id.
  virtual std::string GetNodeSharedId() const = 0;
  // The node number of the row-identifier generator, 0 to 2^bits - 1.
  virtual std::int64_t GetNodeUniqueId() const = 0;
  virtual util::jobs::Time GetServerStartTime() const = 0;
  // A copy of the service id; the caller may keep or change it.
  virtual ServiceId GetServiceId() const = 0;
};

struct ServerBearerOptions {
  // Paces the heartbeat and its retries.
  std::shared_ptr<util::jobs::Clock> clock = util::jobs::RealClock();
  // Draws a non-negative number; the node unique id is it modulo
  // 2^bits. Empty: a generator seeded with the time in nanoseconds.
  std::function<std::int64_t()> draw;
  // The program's version text; empty: the build's version.
  std::string version;
};

// Settles the service id and the node row and starts the heartbeat. A
// service id that can be neither stored nor read, a stored one that does
// not parse, or a node row that can be neither inserted nor updated with
// any of the draws, is logged at panic level and ends start-up (throws
// commons::log::Panic).
std::shared_ptr<ServerBearer> NewServerBearer(const AppContainer& container,
                                              std::shared_ptr<db::storage::servers::ServerStorageService> storage,
                                              std::shared_ptr<configuration::ConfigService> config_service,
                                              std::uint8_t node_id_bits, std::chrono::nanoseconds heartbeat_interval,
                                              ServerBearerOptions options = {});

// "zvmt@" and a new ULID in lower case.
std::string generateNewServiceId();

}  // namespace zv::metadata::services::server
