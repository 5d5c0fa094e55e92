// The tracker's settings: the mapping `replicator.p2p.tracker` of the
// tracker home's system.yaml, read once at start by Parse. Every other
// tracker component reads its settings only through the getters of
// TrackerConfig, which apply the defaults: an absent key and a key set to
// zero or to an empty text behave the same.
//
// A duration setting has an integer twin in a named unit (seconds,
// milliseconds or minutes): the duration wins when it is positive, then the
// twin when it is not zero, then the default.
//
// The record is filled once and only read afterwards: safe to share between
// threads without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "commons/sysconfig/value.h"
#include "p2p/common/bootstrap/bootstrap.h"
#include "p2p/common/config/config.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::tracker::config {

using LogBlock = common::bootstrap::GenericLogConfigAdapter;

// The keys as written; zero and empty where a key is absent. The order is
// the order of the start-up log line.
struct TrackerConfigImpl {
  std::int64_t Port = 0;
  std::int64_t InternalPort = 0;
  std::int64_t InsecurePort = 0;
  std::string SelfAddress;
  bool ForceInsecureServer = false;
  std::int64_t MinimumPeerUnavailableLeewaySecs = 0;
  std::chrono::nanoseconds MinimumPeerUnavailableLeeway{0};
  std::int64_t UploadRateLimit = 0;
  std::int64_t SubpieceSize = 0;
  std::int64_t MaximumPeersToServe = 0;
  std::int64_t FileInfoCacheSize = 0;
  std::int64_t ContentCacheSize = 0;
  std::int64_t MaximumPeersPerFile = 0;
  std::string DepotrixUrl;
  std::string AccessUrl;
  std::int64_t HttpClientMaxConnections = 0;
  std::string JoinKey;
  std::string TrackerServiceId;
  std::int64_t GenericErrorRetryPeriodSecs = 0;
  std::chrono::nanoseconds GenericErrorRetryPeriod{0};
  std::int64_t RateLimitSleepRangeSecs = 0;
  std::chrono::nanoseconds RateLimitSleepRangeDuration{0};
  std::int64_t RateLimitSleepMinimumMillis = 0;
  std::chrono::nanoseconds RateLimitSleepMinimum{0};
  std::int64_t RateLimitSleepMaximumMillis = 0;
  std::chrono::nanoseconds RateLimitSleepMaximum{0};
  std::int64_t MinimalSeedersToExcludeTracker = 0;
  std::string NodeId;
  std::string RouterUrl;
  std::string LogLevel;
  std::int64_t ReportTrackerAvailablePeriodSecs = 0;
  std::chrono::nanoseconds ReportTrackerAvailablePeriod{0};
  std::int64_t RefreshPeerTokenPeriodMinutes = 0;
  std::chrono::nanoseconds RefreshPeerTokenPeriod{0};
  std::string CallHomeCronExpression;
  std::int64_t CallHomeMetricsCollectionPeriodMinutes = 0;
  std::chrono::nanoseconds CallHomeMetricsCollectionPeriod{0};
  std::string CallHomeUrl;
  std::int64_t MaximumRegistryBytesPerPeer = 0;
  std::int64_t MaximumRegistryBytes = 0;
  LogBlock ServiceLog;
  LogBlock TrafficLog;
  LogBlock RequestLog;
  LogBlock MetricsLog;
};

class TrackerConfig : public common::config::CommonConfig {
 public:
  virtual std::int64_t GetPort() const = 0;                    // 8852
  virtual std::int64_t GetInternalPort() const = 0;            // 8851
  virtual std::int64_t GetInsecurePort() const = 0;            // 8850
  virtual std::string GetSelfAddress() const = 0;              // "localhost:" + GetPort()
  virtual bool GetForceInsecureServer() const = 0;
  virtual std::chrono::nanoseconds GetMinimumPeerUnavailableLeeway() const = 0;  // 30 s
  virtual std::int64_t GetFileInfoCacheSize() const = 0;       // 100
  virtual std::int64_t GetContentCacheSize() const = 0;        // 500
  virtual std::int64_t GetMaximumPeersPerFile() const = 0;     // 20
  virtual std::string GetTrackerServiceId() const = 0;
  virtual std::chrono::nanoseconds GetGenericErrorRetryPeriod() const = 0;      // 30 s
  virtual std::chrono::nanoseconds GetRateLimitSleepRangeDuration() const = 0;  // 10 s
  virtual std::chrono::nanoseconds GetRateLimitSleepMinimum() const = 0;        // 5 ms
  virtual std::chrono::nanoseconds GetRateLimitSleepMaximum() const = 0;        // 100 ms
  virtual std::int64_t GetMinimalSeedersToExcludeTracker() const = 0;          // 2
  virtual std::string GetNodeId() const = 0;
  virtual std::string GetRouterUrl() const = 0;
  virtual std::chrono::nanoseconds GetReportTrackerAvailablePeriod() const = 0;       // 5 s
  virtual std::chrono::nanoseconds GetRefreshPeerTokenPeriod() const = 0;             // 45 min
  virtual std::string GetCallHomeCronExpression() const = 0;
  virtual std::chrono::nanoseconds GetCallHomeMetricsCollectionPeriod() const = 0;    // 30 min
  // `routerUrl` + "/depotrix/api/system/usage" unless set.
  virtual std::string GetCallHomeUrl() const = 0;
  // Bounds of the peer registry's memory, in bytes: what one peer's files
  // may take (32 MiB) and what all peers and recorded checksums may take
  // together (512 MiB). Reports past either are refused.
  virtual std::int64_t GetMaximumRegistryBytesPerPeer() const = 0;
  virtual std::int64_t GetMaximumRegistryBytes() const = 0;
  // The record as read, for the start-up log line.
  virtual const TrackerConfigImpl& Raw() const = 0;
};

// The getters over a filled record.
std::shared_ptr<TrackerConfig> NewTrackerConfig(TrackerConfigImpl raw);

// Dotted keys of the four values the replicator hands over.
inline constexpr const char* kTrackerServiceIdKey = "replicator.p2p.tracker.trackerServiceId";
inline constexpr const char* kNodeIdKey = "replicator.p2p.tracker.nodeId";
inline constexpr const char* kRouterUrlKey = "replicator.p2p.tracker.routerUrl";
inline constexpr const char* kInternalPortKey = "replicator.p2p.tracker.internalPort";

// Reads `system_config_path` (a missing file is no error) with
// `default_values` ranked last, and fills the record from every resolved
// key: names matched without regard to case, values converted loosely, a
// duration either a text with a unit or a number of nanoseconds. A file
// that cannot be read or parsed, or a value that does not convert, is
// returned as the error.
zv::Result<std::shared_ptr<TrackerConfig>> Parse(const zv::Context& ctx,
                                                 std::map<std::string, commons::sysconfig::Value> default_values,
                                                 const std::string& system_config_path);

}  // namespace zv::p2p::tracker::config
