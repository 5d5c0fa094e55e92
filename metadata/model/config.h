// The metadata service's configuration record: built whole from the system
// configuration, never changed afterwards (a reload builds a new one).
//
// Plain values; safe to share between threads once built.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "metadata/model/database_type.h"

namespace zv::metadata::model {

using Duration = std::chrono::nanoseconds;

struct ConfigSharedNewRelic {
  std::string LicenseKey;
  std::string AppName;
  bool Enabled = false;
  bool EnableDebugLog = false;
  bool DistributedTracerEnabled = false;
};

struct ConfigProfiling {
  bool Enabled = false;
};

struct ConfigDatabase {
  DatabaseType Type = DatabaseType::kNone;
  std::string Url;
  std::string Username;
  std::string Password;
  std::int64_t MaxIdleConnections = 0;
  std::int64_t MaxOpenConnections = 0;
  Duration SlowQueriesThreshold{0};
  bool DisableParallelSelect = false;
  Duration WaitForConnectionTimeout{0};

  // The URL as ToSafeString shows it: what a log line prints for the record.
  std::string String() const;
};
// Lets "%v" and "%s" print the record masked.
inline std::string GoFormat(const ConfigDatabase& db, bool /*plus*/) { return db.String(); }

struct ConfigLoggingRotation {
  std::int64_t MaxSizeMb = 0;
  std::int64_t MaxFiles = 0;
  std::int64_t MaxAgeDays = 0;
  bool Compress = false;
  std::int64_t IntervalSeconds = 0;
};

struct ConfigLoggingPackage {
  std::string Level;
};

struct ConfigLoggingApplication {
  std::map<std::string, ConfigLoggingPackage> Packages;
  std::string FilePath;
  std::string Level;
  bool Console = false;
  ConfigLoggingRotation Rotation;
};

struct ConfigLoggingRequest {
  std::string FilePath;
  bool Console = false;
  ConfigLoggingRotation Rotation;
};

struct ConfigLoggingMetrics {
  std::string FilePath;
  bool Console = false;
  ConfigLoggingRotation Rotation;
};

struct ConfigLogging {
  ConfigLoggingApplication Application;
  ConfigLoggingRequest Request;
  ConfigLoggingMetrics Metrics;
};

struct ConfigMetrics {
  bool Enabled = false;
  std::vector<std::string> Exclude;
  Duration Interval{0};
};

struct ConfigAccessClient {
  std::string Url;
  Duration JoinTimeout{0};
};

struct ConfigRouter {
  std::int64_t Port = 0;
};

struct ConfigKeys {
  Duration ReadIntervalDuration{0};
  std::int64_t ReadAttempts = 0;
};

struct ConfigNode {
  std::string Id;
};

struct ConfigPermissionFilter {
  std::int64_t MaximumCountFetches = 0;
};

struct ConfigWriteLevelGuardedFields {
  std::vector<std::string> PackageFieldNames;
  std::vector<std::string> VersionFieldNames;
};

struct ConfigSupportBundle {
  Duration AggregationTimeout{0};
};

struct ConfigTokenCache {
  Duration Timeout{0};
};

struct ConfigSecurity {
  std::int64_t BootstrapKeysReadTimeoutSecs = 0;
};

struct ConfigStats {
  Duration PackageCountCacheTimeout{0};
};

struct ConfigApiPagination {
  std::int64_t MaxPageSize = 0;
};

struct ConfigApi {
  std::int64_t MaxDbConnectionsPerQuery = 0;
  std::int64_t MaxQueryDepth = 0;
  ConfigApiPagination Pagination;
  // metadata.api.maxResultNodes, maxResponseBytes, maxSearchRows: the work
  // of one request (0 or less: the default).
  std::int64_t MaxResultNodes = 0;
  std::int64_t MaxResponseBytes = 0;
  std::int64_t MaxSearchRows = 0;
};

// The GraphQL page loads its editor from a public CDN instead of the service.
struct ConfigGraphiql {
  bool Cdn = false;
};

// The REST server: the bound its pool of handler threads may grow to, and
// how long a request body may send nothing before the request ends.
struct ConfigServer {
  std::int64_t MaxWorkerThreads = 0;
  std::int64_t BodyIdleTimeoutSecs = 0;
  std::int64_t MaxSpoolBytes = 0;  // the bytes spooled bodies may hold together
};

struct Config {
  ConfigServer Server;
  ConfigSharedNewRelic NewRelic;
  ConfigProfiling Profiling;
  ConfigDatabase Database;
  ConfigLogging Logging;
  ConfigMetrics Metrics;
  ConfigAccessClient AccessClient;
  ConfigRouter Router;
  ConfigKeys Keys;
  ConfigNode Node;
  ConfigPermissionFilter PermissionFilter;
  ConfigWriteLevelGuardedFields WriteLevelGuardedFields;
  ConfigSupportBundle SupportBundle;
  ConfigTokenCache TokenCache;
  ConfigSecurity Security;
  ConfigStats Stats;
  std::int64_t Port = 0;
  ConfigApi Api;
  ConfigGraphiql Graphiql;
};

}  // namespace zv::metadata::model
