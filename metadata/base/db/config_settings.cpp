#include "metadata/base/db/config_settings.h"

#include <utility>

#include "metadata/base/db/database_url.h"
#include "metadata/base/dbutil/dbutil.h"

namespace zv::metadata::base::db {

std::optional<Dialect> DialectOf(model::DatabaseType type) {
  switch (type) {
    case model::DatabaseType::kSqlite: return Dialect::kSqlite;
    case model::DatabaseType::kMysql: return Dialect::kMysql;
    case model::DatabaseType::kMssql: return Dialect::kMssql;
    case model::DatabaseType::kOracle: return Dialect::kOracle;
    case model::DatabaseType::kPostgresql: return Dialect::kPostgres;
    case model::DatabaseType::kMariadb: return Dialect::kMariadb;
    case model::DatabaseType::kNone: break;
  }
  return std::nullopt;
}

DatabaseSettings SettingsFrom(const model::Config& config) {
  const model::ConfigDatabase& d = config.Database;
  DatabaseSettings s;
  s.dialect = DialectOf(d.Type).value_or(Dialect::kSqlite);
  s.max_idle_connections = static_cast<int>(d.MaxIdleConnections);
  s.max_open_connections = static_cast<int>(d.MaxOpenConnections);
  s.wait_for_connection_timeout = d.WaitForConnectionTimeout;
  s.slow_queries_threshold = d.SlowQueriesThreshold;
  s.disable_parallel_select = d.DisableParallelSelect;
  s.apm_enabled = config.NewRelic.Enabled;
  return s;
}

std::shared_ptr<const Features> NewDatabaseFeatures(std::shared_ptr<ConfigBearer> config_bearer) {
  return NewFeatures([cb = std::move(config_bearer)] { return SettingsFrom(*cb->Get()); });
}

DatabaseBearerOptions DatabaseBearerOptionsFrom(std::shared_ptr<ConfigBearer> config_bearer,
                                                const LoggerBearer& logger_bearer,
                                                std::shared_ptr<commons::newrelic::Agent> agent,
                                                std::shared_ptr<const Features> features) {
  std::shared_ptr<const model::Config> config = config_bearer->Get();
  const model::ConfigDatabase& database = config->Database;
  DatabaseBearerOptions o;
  o.logger = logger_bearer.GetLogger("database");
  o.settings = [cb = config_bearer] { return SettingsFrom(*cb->Get()); };
  // With the agent on, the instrumented driver of the type (where it has
  // one) records each statement's datastore segment in the transaction the
  // bearer starts for it.
  o.driver = model::ToDriverName(database.Type, config->NewRelic.Enabled);
  o.resolve_url = [cb = config_bearer, logger = o.logger](const zv::Context& ctx) -> Result<std::string> {
    std::shared_ptr<const model::Config> current = cb->Get();
    const model::ConfigDatabase d = current->Database;
    std::shared_ptr<commons::sysconfig::Holder> holder = cb->SystemConfig();
    DatabaseUrlInputs in;
    in.type_name = model::ToConfigName(d.Type);
    in.is_sqlite = d.Type == model::DatabaseType::kSqlite;
    in.url = d.Url;
    in.default_url = cb->GetDefaultDatabaseUrl();
    in.get_config = [holder](std::string_view key) -> Result<std::string> {
      if (holder == nullptr) return Fail(zv::Errorf("no system configuration to read %s from", key));
      return holder->GetString(key);
    };
    in.translate = [d, logger](const zv::Context& c) {
      return dbutil::ToDriverURL(c, *logger, d.Type, d.Username, d.Password, d.Url);
    };
    in.mask = [type = d.Type](std::string_view url) { return model::ToSafeString(url, type); };
    return GetDatabaseUrl(ctx, *logger, in);
  };
  o.safe_config = database.String();
  o.attempts = static_cast<int>(std::clamp<std::int64_t>(config->Keys.ReadAttempts, 1, 1'000'000));
  o.attempt_interval = config->Keys.ReadIntervalDuration;
  o.agent = std::move(agent);
  o.features = std::move(features);
  return o;
}

Result<std::shared_ptr<DatabaseBearer>> NewDatabaseBearer(const zv::Context& ctx,
                                                          std::shared_ptr<ConfigBearer> config_bearer,
                                                          const LoggerBearer& logger_bearer,
                                                          std::shared_ptr<commons::newrelic::Agent> agent,
                                                          std::shared_ptr<const Features> features) {
  return NewDatabaseBearer(ctx, DatabaseBearerOptionsFrom(std::move(config_bearer), logger_bearer, std::move(agent),
                                                          std::move(features)));
}

}  // namespace zv::metadata::base::db
