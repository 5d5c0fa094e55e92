#include "metadata/model/sysenv_config.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "platform/format/format.h"

namespace zv::metadata::model {
namespace {

using commons::sysconfig::Fields;
using commons::sysconfig::Value;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Fields<SysenvConfigLoggingRotation> RotationFields() {
  return Fields<SysenvConfigLoggingRotation>()
      .Add("maxSizeMb", &SysenvConfigLoggingRotation::MaxSizeMb)
      .Add("maxFiles", &SysenvConfigLoggingRotation::MaxFiles)
      .Add("maxAgeDays", &SysenvConfigLoggingRotation::MaxAgeDays)
      .Add("compress", &SysenvConfigLoggingRotation::Compress)
      .Add("intervalSeconds", &SysenvConfigLoggingRotation::IntervalSeconds);
}

template <class T>
Fields<T> LogFileFields() {
  return Fields<T>().Add("filePath", &T::FilePath).Add("console", &T::Console).Add("rotation", &T::Rotation, RotationFields());
}

Fields<MetadataSysenvConfig> MetadataFields() {
  auto application = LogFileFields<SysenvConfigLoggingApplication>()
                         .Add("level", &SysenvConfigLoggingApplication::Level)
                         .Add("packages", &SysenvConfigLoggingApplication::Packages,
                              Fields<SysenvConfigLoggerPackage>().Add("level", &SysenvConfigLoggerPackage::Level));
  auto logging = Fields<SysenvConfigLogging>()
                     .Add("application", &SysenvConfigLogging::Application, std::move(application))
                     .Add("request", &SysenvConfigLogging::Request, LogFileFields<SysenvConfigLoggingRequest>())
                     .Add("metrics", &SysenvConfigLogging::Metrics, LogFileFields<SysenvConfigLoggingMetrics>());
  auto database = Fields<SysenvConfigDatabase>()
                      .Add("driver", &SysenvConfigDatabase::Driver)
                      .Add("url", &SysenvConfigDatabase::Url)
                      .Add("type", &SysenvConfigDatabase::Type)
                      .Add("username", &SysenvConfigDatabase::Username)
                      .Add("password", &SysenvConfigDatabase::Password)
                      .Add("maxIdleConnections", &SysenvConfigDatabase::MaxIdleConnections)
                      .Add("maxOpenConnections", &SysenvConfigDatabase::MaxOpenConnections)
                      .Add("slowQueriesThreshold", &SysenvConfigDatabase::SlowQueriesThreshold)
                      .Add("disableParallelSelect", &SysenvConfigDatabase::DisableParallelSelect)
                      .Add("waitForConnectionTimeout", &SysenvConfigDatabase::WaitForConnectionTimeout);
  return Fields<MetadataSysenvConfig>()
      .Add("server", &MetadataSysenvConfig::Server,
           Fields<SysenvConfigServer>()
               .Add("maxWorkerThreads", &SysenvConfigServer::MaxWorkerThreads)
               .Add("bodyIdleTimeoutSecs", &SysenvConfigServer::BodyIdleTimeoutSecs)
               .Add("maxSpoolBytes", &SysenvConfigServer::MaxSpoolBytes))
      .Add("profiling", &MetadataSysenvConfig::Profiling,
           Fields<SysenvConfigProfiling>().Add("enabled", &SysenvConfigProfiling::Enabled))
      .Add("database", &MetadataSysenvConfig::Database, std::move(database))
      .Add("logging", &MetadataSysenvConfig::Logging, std::move(logging))
      .Add("metrics", &MetadataSysenvConfig::Metrics,
           Fields<SysenvConfigMetrics>()
               .Add("enabled", &SysenvConfigMetrics::Enabled)
               .Add("exclude", &SysenvConfigMetrics::Exclude)
               .Add("interval", &SysenvConfigMetrics::Interval))
      .Add("accessClient", &MetadataSysenvConfig::AccessClient,
           Fields<SysenvAccessClient>()
               .Add("url", &SysenvAccessClient::Url)
               .Add("joinTimeout", &SysenvAccessClient::JoinTimeout))
      .Add("keys", &MetadataSysenvConfig::Keys,
           Fields<SysenvKeys>()
               .Add("readIntervalSeconds", &SysenvKeys::ReadIntervalSeconds)
               .Add("readAttempts", &SysenvKeys::ReadAttempts))
      .Add("permissionFilter", &MetadataSysenvConfig::PermissionFilter,
           Fields<SysenvConfigPermissionFilter>().Add("maximumCountFetches",
                                                      &SysenvConfigPermissionFilter::MaximumCountFetches))
      .Add("writeLevelGuardedFields", &MetadataSysenvConfig::WriteLevelGuardedFields,
           Fields<SysenvWriteLevelGuardedFields>()
               .Add("packageFieldNames", &SysenvWriteLevelGuardedFields::PackageFieldNames)
               .Add("versionFieldNames", &SysenvWriteLevelGuardedFields::VersionFieldNames))
      .Add("supportBundle", &MetadataSysenvConfig::SupportBundle,
           Fields<SysenvSupportBundle>().Add("aggregationTimeout", &SysenvSupportBundle::AggregationTimeout))
      .Add("tokenCache", &MetadataSysenvConfig::TokenCache,
           Fields<SysenvTokenCache>().Add("timeout", &SysenvTokenCache::Timeout))
      .Add("stats", &MetadataSysenvConfig::Stats,
           Fields<SysenvConfigStats>().Add("packageCountCacheTimeout", &SysenvConfigStats::PackageCountCacheTimeout))
      .Add("port", &MetadataSysenvConfig::Port)
      .Add("api", &MetadataSysenvConfig::Api,
           Fields<SysenvConfigApi>()
               .Add("maxDbConnectionsPerQuery", &SysenvConfigApi::MaxDbConnectionsPerQuery)
               .Add("maxQueryDepth", &SysenvConfigApi::MaxQueryDepth)
               .Add("maxResultNodes", &SysenvConfigApi::MaxResultNodes)
               .Add("maxResponseBytes", &SysenvConfigApi::MaxResponseBytes)
               .Add("maxSearchRows", &SysenvConfigApi::MaxSearchRows)
               .Add("pagination", &SysenvConfigApi::Pagination,
                    Fields<SysenvConfigApiPagination>().Add("maxPageSize", &SysenvConfigApiPagination::MaxPageSize)))
      .Add("graphiql", &MetadataSysenvConfig::Graphiql,
           Fields<SysenvConfigGraphiql>().Add("cdn", &SysenvConfigGraphiql::Cdn));
}

Fields<SharedSysenvConfig> SharedFields() {
  return Fields<SharedSysenvConfig>()
      .Add("security", &SharedSysenvConfig::Security,
           Fields<SysenvSharedSecurity>().Add("bootstrapKeysReadTimeoutSecs",
                                              &SysenvSharedSecurity::BootstrapKeysReadTimeoutSecs))
      .Add("database", &SharedSysenvConfig::Database,
           Fields<SysenvSharedDatabase>()
               .Add("type", &SysenvSharedDatabase::Type)
               .Add("driver", &SysenvSharedDatabase::Driver)
               .Add("url", &SysenvSharedDatabase::Url)
               .Add("username", &SysenvSharedDatabase::Username)
               .Add("password", &SysenvSharedDatabase::Password))
      .Add("node", &SharedSysenvConfig::Node,
           Fields<SysenvSharedNode>()
               .Add("id", &SysenvSharedNode::Id)
               .Add("ip", &SysenvSharedNode::Ip)
               .Add("url", &SysenvSharedNode::Url)
               .Add("name", &SysenvSharedNode::Name))
      .Add("newrelic", &SharedSysenvConfig::NewRelic,
           Fields<SysenvSharedNewRelic>()
               .Add("licenseKey", &SysenvSharedNewRelic::LicenseKey)
               .Add("appName", &SysenvSharedNewRelic::AppName)
               .Add("enabled", &SysenvSharedNewRelic::Enabled)
               .Add("enableDebugLog", &SysenvSharedNewRelic::EnableDebugLog)
               .Add("distributedTracerEnabled", &SysenvSharedNewRelic::DistributedTracerEnabled));
}

// Seconds as a duration, saturated instead of overflowing.
Duration WholeSeconds(std::int64_t seconds) {
  constexpr std::int64_t kMax = Duration::max().count() / 1000000000;
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, -kMax, kMax));
}

ConfigLoggingRotation ToConfig(const SysenvConfigLoggingRotation& r) {
  return {r.MaxSizeMb, r.MaxFiles, r.MaxAgeDays, r.Compress, r.IntervalSeconds};
}

std::vector<std::string> GuardedNames(const std::vector<std::string>& names, const std::vector<std::string>& known,
                                      std::string_view what, std::ostream& warnings) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (std::find(known.begin(), known.end(), name) != known.end()) {
      kept.push_back(name);
      continue;
    }
    warnings << '\n'
             << zv::format::Sprintf("WARN [config parsing error] invalid write-level-guard %s field name '%v'. Ignoring",
                                    what, name)
             << '\n';
  }
  return kept;
}

}  // namespace

const commons::sysconfig::Fields<SysenvConfig>& SysenvConfigFields() {
  static const auto fields = Fields<SysenvConfig>()
                                 .Add("metadata", &SysenvConfig::Metadata, MetadataFields())
                                 .Add("shared", &SysenvConfig::Shared, SharedFields())
                                 .Add("router", &SysenvConfig::Router,
                                      Fields<RouterSysenvConfig>().Add(
                                          "entrypoints", &RouterSysenvConfig::Entrypoints,
                                          Fields<SysenvRouterEntrypoints>().Add(
                                              "internalPort", &SysenvRouterEntrypoints::InternalPort)));
  return fields;
}

std::map<std::string, Value> DefaultConfigValues(const std::string& data_directory) {
  std::string url = data_directory;
  if (!url.empty() && url.back() != '/') url += '/';
  url += "sqlite.db?_fk=yes&_busy_timeout=5000&_txlock=immediate&cache=shared";
  std::map<std::string, Value> d = {
      {"metadata.port", 8086},
      {"metadata.server.maxWorkerThreads", 512},
      {"metadata.server.bodyIdleTimeoutSecs", 300},
      {"metadata.database.type", "sqlite"},
      {"metadata.database.driver", "sqlite"},
      {kDatabaseUrlKey, url},
      {"metadata.database.username", ""},
      {"metadata.database.password", ""},
      {"metadata.database.maxIdleConnections", 10},
      {"metadata.database.maxOpenConnections", 100},
      {"metadata.database.slowQueriesThreshold", "5s"},
      {"metadata.database.disableParallelSelect", true},
      {"metadata.database.waitForConnectionTimeout", "15s"},
      {"metadata.accessClient.url", "http://localhost:8046/access"},
      {"metadata.accessClient.joinTimeout", "3m"},
      {"metadata.keys.readIntervalSeconds", 1},
      {"metadata.keys.readAttempts", 120},
      {"metadata.metrics.enabled", false},
      {"metadata.metrics.exclude", Value(Value::List{})},
      {"metadata.metrics.interval", "10s"},
      {"metadata.profiling.enabled", false},
      {"metadata.permissionFilter.maximumCountFetches", 20},
      {"metadata.writeLevelGuardedFields.packageFieldNames", Value(Value::List{Value("Licenses")})},
      {"metadata.writeLevelGuardedFields.versionFieldNames", Value(Value::List{Value("Licenses")})},
      {"metadata.supportBundle.aggregationTimeout", "1h"},
      {"metadata.tokenCache.timeout", "1m"},
      {"metadata.stats.packageCountCacheTimeout", "5m"},
      {"metadata.api.maxDbConnectionsPerQuery", 5},
      {"metadata.api.maxQueryDepth", 20},
      {"metadata.api.maxResultNodes", 100000},
      {"metadata.api.maxResponseBytes", 16777216},
      {"metadata.api.maxSearchRows", 100000},
      {"metadata.api.pagination.maxPageSize", 200},
      {"metadata.graphiql.cdn", false},
      {"metadata.logging.application.level", "info"},
      {"shared.node.id", ""},
      {"shared.node.ip", ""},
      {"shared.node.url", ""},
      {"shared.node.name", ""},
      {"shared.database.type", ""},
      {"shared.database.url", ""},
      {"shared.database.username", ""},
      {"shared.database.password", ""},
      {"shared.security.bootstrapKeysReadTimeoutSecs", 120},
      {"shared.newrelic.appName", ""},
      {"shared.newrelic.licenseKey", ""},
      {"shared.newrelic.enabled", false},
      {"shared.newrelic.enableDebugLog", false},
      {"shared.newrelic.distributedTracerEnabled", true},
      // Registered with a capital P; the file may give either spelling.
      {"router.entryPoints.internalPort", 8046},
  };
  const struct {
    const char* log;
    const char* file;
    bool console;
  } logs[] = {{"application", "metadata-service.log", true},
              {"request", "metadata-request.log", false},
              {"metrics", "metadata-metrics.log", false}};
  for (const auto& l : logs) {
    const std::string prefix = std::string("metadata.logging.") + l.log + ".";
    d[prefix + "filePath"] = l.file;
    d[prefix + "console"] = l.console;
    d[prefix + "rotation.maxSizeMb"] = 25;
    d[prefix + "rotation.maxFiles"] = 10;
    d[prefix + "rotation.maxAgeDays"] = 365;
    d[prefix + "rotation.compress"] = true;
    d[prefix + "rotation.intervalSeconds"] = 0;
  }
  return d;
}

std::map<std::string, ConfigLoggingPackage> convertPackages(
    const std::map<std::string, SysenvConfigLoggerPackage>& packages) {
  std::map<std::string, ConfigLoggingPackage> out;
  for (const auto& [name, entry] : packages) out[name] = ConfigLoggingPackage{entry.Level};
  return out;
}

const std::vector<std::string>& PackageModelFieldNames() {
  static const std::vector<std::string> names = {
      "Pkgid",         "Name",       "PackageType",  "Website",  "VcsUrl",        "IssuesUrl",
      "Description",   "Created",    "Modified",     "Edited",   "RespectsSemver", "Qualifiers",
      "UserProperties", "Tags",      "Stats",        "VulnsSummary", "Sources",   "Licenses",
      "Versions",      "MinWriteLevel", "LatestVersionName", "VersionsCount", "BaseModelComplete"};
  return names;
}

const std::vector<std::string>& VersionModelFieldNames() {
  static const std::vector<std::string> names = {
      "Id",    "Name",     "Pkgid", "Ordinal",      "Created",       "Qualifiers", "UserProperties",
      "Tags",  "Stats",    "Licenses", "Files",     "Repos",         "Contributors", "VulnsSummary",
      "MinWriteLevel", "Size", "Description", "Modified", "BaseModelComplete"};
  return names;
}

Config SysenvConfig::ToConfig() const { return ToConfig(std::cout); }

Config SysenvConfig::ToConfig(std::ostream& warnings) const {
  Config c;
  const auto& nr = Shared.NewRelic;
  c.NewRelic = {nr.LicenseKey, nr.AppName, nr.Enabled, nr.EnableDebugLog, nr.DistributedTracerEnabled};
  c.Profiling.Enabled = Metadata.Profiling.Enabled;
  c.Server = {Metadata.Server.MaxWorkerThreads, Metadata.Server.BodyIdleTimeoutSecs, Metadata.Server.MaxSpoolBytes};

  const auto& db = Metadata.Database;
  c.Database.Type = DatabaseTypeFromName(Lower(db.Type)).value_or(DatabaseType::kNone);
  c.Database.Url = db.Url;
  c.Database.Username = db.Username;
  c.Database.Password = db.Password;
  c.Database.MaxIdleConnections = db.MaxIdleConnections;
  c.Database.MaxOpenConnections = db.MaxOpenConnections;
  c.Database.SlowQueriesThreshold = db.SlowQueriesThreshold;
  c.Database.DisableParallelSelect = db.DisableParallelSelect;
  c.Database.WaitForConnectionTimeout = db.WaitForConnectionTimeout;

  const auto& logging = Metadata.Logging;
  c.Logging.Application.Packages = convertPackages(logging.Application.Packages);
  c.Logging.Application.FilePath = logging.Application.FilePath;
  c.Logging.Application.Level = Lower(logging.Application.Level);
  c.Logging.Application.Console = logging.Application.Console;
  c.Logging.Application.Rotation = model::ToConfig(logging.Application.Rotation);
  c.Logging.Request = {logging.Request.FilePath, logging.Request.Console, model::ToConfig(logging.Request.Rotation)};
  c.Logging.Metrics = {logging.Metrics.FilePath, logging.Metrics.Console, model::ToConfig(logging.Metrics.Rotation)};

  c.Metrics = {Metadata.Metrics.Enabled, Metadata.Metrics.Exclude, Metadata.Metrics.Interval};
  c.AccessClient = {Metadata.AccessClient.Url, Metadata.AccessClient.JoinTimeout};
  c.Router.Port = Router.Entrypoints.InternalPort;
  c.Keys.ReadIntervalDuration = WholeSeconds(Metadata.Keys.ReadIntervalSeconds);
  c.Keys.ReadAttempts = Metadata.Keys.ReadAttempts;
  c.Node.Id = Shared.Node.Id;
  c.PermissionFilter.MaximumCountFetches = Metadata.PermissionFilter.MaximumCountFetches;
  c.WriteLevelGuardedFields.PackageFieldNames = GuardedNames(Metadata.WriteLevelGuardedFields.PackageFieldNames,
                                                             PackageModelFieldNames(), "package", warnings);
  c.WriteLevelGuardedFields.VersionFieldNames = GuardedNames(Metadata.WriteLevelGuardedFields.VersionFieldNames,
                                                             VersionModelFieldNames(), "version", warnings);
  c.SupportBundle.AggregationTimeout = Metadata.SupportBundle.AggregationTimeout;
  c.TokenCache.Timeout = Metadata.TokenCache.Timeout;
  c.Security.BootstrapKeysReadTimeoutSecs = Shared.Security.BootstrapKeysReadTimeoutSecs;
  c.Stats.PackageCountCacheTimeout = Metadata.Stats.PackageCountCacheTimeout;
  c.Port = Metadata.Port;
  c.Api = {Metadata.Api.MaxDbConnectionsPerQuery, Metadata.Api.MaxQueryDepth,
           {Metadata.Api.Pagination.MaxPageSize},    Metadata.Api.MaxResultNodes,
           Metadata.Api.MaxResponseBytes,            Metadata.Api.MaxSearchRows};
  c.Graphiql.Cdn = Metadata.Graphiql.Cdn;
  return c;
}

}  // namespace zv::metadata::model
