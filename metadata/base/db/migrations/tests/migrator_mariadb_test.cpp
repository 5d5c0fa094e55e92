#include "schema_suite.h"
#include "server_database.h"

namespace zv::metadata::base::db::migrations::testing {
namespace {

using zv::testing::dbserver::Kind;

Result<std::string> MariadbCatalogue(DB& db) {
  return DumpQueries(
      db, {
              {"tables: name, collation",
               "SELECT TABLE_NAME, TABLE_COLLATION FROM information_schema.TABLES "
               "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME"},
              {"columns: table, column, type, nullable, default, collation, key",
               "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLLATION_NAME, "
               "COLUMN_KEY FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
               "ORDER BY TABLE_NAME, ORDINAL_POSITION"},
              {"foreign keys: table, name, column, table, column, on update, on delete",
               "SELECT k.TABLE_NAME, k.CONSTRAINT_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_NAME, "
               "k.REFERENCED_COLUMN_NAME, r.UPDATE_RULE, r.DELETE_RULE FROM information_schema.KEY_COLUMN_USAGE k "
               "JOIN information_schema.REFERENTIAL_CONSTRAINTS r ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA "
               "AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND r.TABLE_NAME = k.TABLE_NAME "
               "WHERE k.TABLE_SCHEMA = DATABASE() ORDER BY k.TABLE_NAME, k.CONSTRAINT_NAME"},
              {"indexes: table, name, non unique, position, column, prefix",
               "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME, SUB_PART "
               "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
               "ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX"},
          });
}

}  // namespace

Backend TheBackend() {
  Backend b;
  b.type = DatabaseType::kMariadb;
  b.driver = "mysql";
  // The database takes the server's case-insensitive default collation; the
  // tables bring their own.
  b.new_database = [] { return NewServerDatabase(Kind::kMariadb); };
  b.catalogue = MariadbCatalogue;
  b.golden = "mariadb_catalogue.txt";
  return b;
}

}  // namespace zv::metadata::base::db::migrations::testing
