// The metadata service's configuration as the system configuration holds it
// (`SysenvConfig`, filled by Holder::Unmarshal through kSysenvConfigFields),
// the defaults of every key it reads, and the conversion into `Config`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "commons/sysconfig/fields.h"
#include "commons/sysconfig/value.h"
#include "metadata/model/config.h"

namespace zv::metadata::model {

struct SysenvConfigProfiling {
  bool Enabled = false;
};

struct SysenvConfigDatabase {
  std::string Driver;
  std::string Url;
  std::string Type;
  std::string Username;
  std::string Password;
  std::int64_t MaxIdleConnections = 0;
  std::int64_t MaxOpenConnections = 0;
  Duration SlowQueriesThreshold{0};
  bool DisableParallelSelect = false;
  Duration WaitForConnectionTimeout{0};
};

struct SysenvConfigLoggingRotation {
  std::int64_t MaxSizeMb = 0;
  std::int64_t MaxFiles = 0;
  std::int64_t MaxAgeDays = 0;
  bool Compress = false;
  std::int64_t IntervalSeconds = 0;
};

struct SysenvConfigLoggerPackage {
  std::string Level;
};

struct SysenvConfigLoggingApplication {
  std::map<std::string, SysenvConfigLoggerPackage> Packages;
  std::string FilePath;
  bool Console = false;
  std::string Level;
  SysenvConfigLoggingRotation Rotation;
};

struct SysenvConfigLoggingRequest {
  std::string FilePath;
  bool Console = false;
  SysenvConfigLoggingRotation Rotation;
};

struct SysenvConfigLoggingMetrics {
  std::string FilePath;
  bool Console = false;
  SysenvConfigLoggingRotation Rotation;
};

struct SysenvConfigLogging {
  SysenvConfigLoggingApplication Application;
  SysenvConfigLoggingRequest Request;
  SysenvConfigLoggingMetrics Metrics;
};

struct SysenvConfigMetrics {
  bool Enabled = false;
  std::vector<std::string> Exclude;
  Duration Interval{0};
};

struct SysenvAccessClient {
  std::string Url;
  Duration JoinTimeout{0};
};

struct SysenvKeys {
  std::int64_t ReadIntervalSeconds = 0;
  std::int64_t ReadAttempts = 0;
};

struct SysenvConfigPermissionFilter {
  std::int64_t MaximumCountFetches = 0;
};

struct SysenvWriteLevelGuardedFields {
  std::vector<std::string> PackageFieldNames;
  std::vector<std::string> VersionFieldNames;
};

struct SysenvSupportBundle {
  Duration AggregationTimeout{0};
};

struct SysenvTokenCache {
  Duration Timeout{0};
};

struct SysenvConfigStats {
  Duration PackageCountCacheTimeout{0};
};

struct SysenvConfigApiPagination {
  std::int64_t MaxPageSize = 0;
};

struct SysenvConfigApi {
  std::int64_t MaxDbConnectionsPerQuery = 0;
  std::int64_t MaxQueryDepth = 0;
  // The work of one request: fields and list elements of a GraphQL result,
  // bytes of a GraphQL answer, rows of a search answer (0 or less: the
  // default).
  std::int64_t MaxResultNodes = 0;
  std::int64_t MaxResponseBytes = 0;
  std::int64_t MaxSearchRows = 0;
  SysenvConfigApiPagination Pagination;
};

struct SysenvConfigServer {
  std::int64_t MaxWorkerThreads = 0;
  std::int64_t BodyIdleTimeoutSecs = 0;
  std::int64_t MaxSpoolBytes = 0;
};

struct SysenvConfigGraphiql {
  bool Cdn = false;
};

struct MetadataSysenvConfig {
  SysenvConfigServer Server;
  SysenvConfigProfiling Profiling;
  SysenvConfigDatabase Database;
  SysenvConfigLogging Logging;
  SysenvConfigMetrics Metrics;
  SysenvAccessClient AccessClient;
  SysenvKeys Keys;
  SysenvConfigPermissionFilter PermissionFilter;
  SysenvWriteLevelGuardedFields WriteLevelGuardedFields;
  SysenvSupportBundle SupportBundle;
  SysenvTokenCache TokenCache;
  SysenvConfigStats Stats;
  std::int64_t Port = 0;
  SysenvConfigApi Api;
  SysenvConfigGraphiql Graphiql;
};

struct SysenvSharedSecurity {
  std::int64_t BootstrapKeysReadTimeoutSecs = 0;
};

struct SysenvSharedDatabase {
  std::string Type;
  std::string Driver;
  std::string Url;
  std::string Username;
  std::string Password;
};

struct SysenvSharedNode {
  std::string Id;
  std::string Ip;
  std::string Url;
  std::string Name;
};

struct SysenvSharedNewRelic {
  std::string LicenseKey;
  std::string AppName;
  bool Enabled = false;
  bool EnableDebugLog = false;
  bool DistributedTracerEnabled = false;
};

struct SharedSysenvConfig {
  SysenvSharedSecurity Security;
  SysenvSharedDatabase Database;
  SysenvSharedNode Node;
  SysenvSharedNewRelic NewRelic;
};

struct SysenvRouterEntrypoints {
  std::int64_t InternalPort = 0;
};

struct RouterSysenvConfig {
  SysenvRouterEntrypoints Entrypoints;
};

struct SysenvConfig {
  MetadataSysenvConfig Metadata;
  SharedSysenvConfig Shared;
  RouterSysenvConfig Router;

  // The service's record. Never fails; names of guarded fields that the
  // entity models do not have are dropped with a warning on `warnings`
  // (standard output by default).
  Config ToConfig() const;
  Config ToConfig(std::ostream& warnings) const;
};

// The binding of the record tree to the configuration keys (matched without
// regard to case).
const commons::sysconfig::Fields<SysenvConfig>& SysenvConfigFields();

// The default of every key the service reads; the default database URL is
// "sqlite.db" with its options in `data_directory`.
std::map<std::string, commons::sysconfig::Value> DefaultConfigValues(const std::string& data_directory);

// The key of the database URL, whose default depends on the home.
inline constexpr const char* kDatabaseUrlKey = "metadata.database.url";

// Logger name -> package entry, as configured.
std::map<std::string, ConfigLoggingPackage> convertPackages(
    const std::map<std::string, SysenvConfigLoggerPackage>& packages);

// The field names of the package and version entity models that a write
// level may guard.
const std::vector<std::string>& PackageModelFieldNames();
const std::vector<std::string>& VersionModelFieldNames();

}  // namespace zv::metadata::model
