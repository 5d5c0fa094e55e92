#include "metadata/testing/migrated_database.h"

#include <stdlib.h>

#include <filesystem>

#include "metadata/base/assets.h"
#include "metadata/base/db/database_bearer.h"
#include "metadata/base/db/migrations/bearer_migrations.h"
#include "testing/dbserver/dbserver.h"

namespace zv::metadata::testing {

using base::db::Dialect;

Result<std::unique_ptr<MigratedDatabase>> MigratedDatabase::Open(Dialect dialect) { return Open(dialect, nullptr); }

Result<std::unique_ptr<MigratedDatabase>> MigratedDatabase::Open(
    Dialect dialect, std::function<void(base::db::DatabaseSettings&)> adjust) {
  std::unique_ptr<MigratedDatabase> db(new MigratedDatabase());
  db->logger_ = commons::log::NilLogger();
  base::db::DatabaseBearerOptions o;
  o.logger = db->logger_;
  o.settings = [dialect, adjust] {
    base::db::DatabaseSettings s;
    s.dialect = dialect;
    if (adjust) adjust(s);
    return s;
  };
  o.safe_config = "type " + DialectName(dialect);
  o.attempts = 1;
  if (dialect == Dialect::kSqlite) {
    std::string t = (std::filesystem::temp_directory_path() / "zv-metadata-db-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) return Fail(Error("mkdtemp failed"));
    db->dir_ = t;
    o.driver = "sqlite3";
    o.native_url = t + "/metadata.db?_fk=true&_busy_timeout=5000&_txlock=immediate";
    db->native_target_ = t + "/metadata.db";
  } else if (dialect == Dialect::kPostgres || dialect == Dialect::kMariadb) {
    auto kind = dialect == Dialect::kPostgres ? zv::testing::dbserver::Kind::kPostgres
                                              : zv::testing::dbserver::Kind::kMariadb;
    auto server = zv::testing::dbserver::Server::Get(kind);
    if (!server) return Fail(server.error());
    auto name = (*server)->CreateDatabase();
    if (!name) return Fail(name.error());
    o.driver = (*server)->Driver();
    o.native_url = (*server)->Dsn(*name);
    db->native_target_ = o.native_url;
  } else {
    return Fail(Error("no test database for " + DialectName(dialect)));
  }
  auto bearer = base::db::NewDatabaseBearer(zv::Context::Background(), std::move(o));
  if (!bearer) return Fail(bearer.error());
  db->bearer_ = *bearer;
  auto assets = base::NewAssetsBearer();
  if (auto st = base::db::migrations::ExecMigrations(zv::Context::Background(), *db->bearer_,
                                                                 *db->logger_, *assets);
      !st) {
    return Fail(st.error());
  }
  return db;
}

MigratedDatabase::~MigratedDatabase() {
  if (bearer_) (void)bearer_->Close();  // a test database: nothing to keep
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string DialectName(Dialect dialect) {
  switch (dialect) {
    case Dialect::kSqlite: return "sqlite";
    case Dialect::kMysql: return "mysql";
    case Dialect::kMariadb: return "mariadb";
    case Dialect::kPostgres: return "postgres";
    case Dialect::kOracle: return "oracle";
    case Dialect::kMssql: return "mssql";
  }
  return "unknown";
}

}  // namespace zv::metadata::testing
