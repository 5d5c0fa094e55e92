// An application container over a migrated test database, a fixed
// configuration and one recording logger, for the tests of the services
// that are built from a container (server bearer, configuration, system).
#pragma once

#include <memory>
#include <utility>

#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/common/context/container/container.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::services::testing {

using ::zv::metadata::common::context::container::AppContainer;

struct ServiceContainer {
  // Fails the calling test (ASSERT) when the database cannot be opened.
  static std::unique_ptr<ServiceContainer> Open(base::db::Dialect dialect, model::Config config = {}) {
    auto db = metadata::testing::MigratedDatabase::Open(dialect);
    if (!db) {
      ADD_FAILURE() << db.error().Text();
      return nullptr;
    }
    auto out = std::make_unique<ServiceContainer>();
    out->db = std::move(*db);
    out->config = config;
    out->loggers = std::make_shared<base::db::testing::RecordingLoggerBearer>();
    out->container = out->With(config);
    return out;
  }

  // A second container on the same database (another node, a restart).
  std::shared_ptr<AppContainer> With(model::Config c) const {
    AppContainer::Bearers b;
    b.database = db->bearer();
    b.logger = loggers;
    b.config = std::make_shared<base::db::testing::FixedConfigBearer>(std::move(c), "");
    return std::make_shared<AppContainer>(zv::Context::Background(), std::move(b));
  }

  commons::log::testing::RecordingLogger& log() const { return *loggers->logger; }

  std::unique_ptr<metadata::testing::MigratedDatabase> db;
  model::Config config;
  std::shared_ptr<base::db::testing::RecordingLoggerBearer> loggers;
  std::shared_ptr<AppContainer> container;
};

}  // namespace zv::metadata::services::testing
