#include "schema_suite.h"
#include "server_database.h"

namespace zv::metadata::base::db::migrations::testing {
namespace {

using zv::testing::dbserver::Kind;

Result<std::string> PostgresCatalogue(DB& db) {
  return DumpQueries(
      db, {
              {"columns: table, column, type, length, nullable, default",
               "SELECT table_name, column_name, data_type, character_maximum_length, is_nullable, column_default "
               "FROM information_schema.columns WHERE table_schema = 'public' ORDER BY table_name, "
               "ordinal_position"},
              {"constraints: table, name, definition",
               "SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid) FROM pg_constraint "
               "WHERE connamespace = 'public'::regnamespace ORDER BY 1, 2"},
              {"indexes: table, name, definition",
               "SELECT tablename, indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' "
               "ORDER BY 1, 2"},
          });
}

}  // namespace

Backend TheBackend() {
  Backend b;
  b.type = DatabaseType::kPostgresql;
  b.driver = "postgres";
  b.new_database = [] { return NewServerDatabase(Kind::kPostgres); };
  b.catalogue = PostgresCatalogue;
  b.golden = "postgres_catalogue.txt";
  return b;
}

}  // namespace zv::metadata::base::db::migrations::testing
