// The bearer's settings read from the metadata configuration record, and the
// bearer built from the service's configuration and logger bearers.
#pragma once

#include <memory>
#include <optional>

#include "commons/newrelic/agent.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/db/database_bearer.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/model/config.h"

namespace zv::metadata::base::db {

// The dialect of a configured database type; none for kNone.
std::optional<Dialect> DialectOf(model::DatabaseType type);

// The database settings of `config` (a type without a dialect reads as SQLite;
// validation refuses such a configuration before).
DatabaseSettings SettingsFrom(const model::Config& config);

// The database feature switches over the configuration bearer: read from the
// current record at every call.
std::shared_ptr<const Features> NewDatabaseFeatures(std::shared_ptr<ConfigBearer> config_bearer);

// The bearer's options from the service's bearers: the "database" logger,
// settings read from the current record at every use, the driver of the
// configured type, the URL resolved from the configuration (a native "go:"
// form with placeholders read from the holder, else the JDBC URL translated
// with the user and password), and the connection attempts of `Keys`.
DatabaseBearerOptions DatabaseBearerOptionsFrom(std::shared_ptr<ConfigBearer> config_bearer,
                                                const LoggerBearer& logger_bearer,
                                                std::shared_ptr<commons::newrelic::Agent> agent,
                                                std::shared_ptr<const Features> features = nullptr);

// The start-up's one call: NewDatabaseBearer over DatabaseBearerOptionsFrom.
Result<std::shared_ptr<DatabaseBearer>> NewDatabaseBearer(const zv::Context& ctx,
                                                          std::shared_ptr<ConfigBearer> config_bearer,
                                                          const LoggerBearer& logger_bearer,
                                                          std::shared_ptr<commons::newrelic::Agent> agent,
                                                          std::shared_ptr<const Features> features = nullptr);

}  // namespace zv::metadata::base::db
