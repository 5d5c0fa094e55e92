#include "metadata/db/daos/versions/tests/versions_dao_db_cases.h"

namespace zv::metadata::db::daos::versions::testing {
INSTANTIATE_TEST_SUITE_P(Sqlite, VersionsDaoDbTest, ::testing::Values(Dialect::kSqlite));
INSTANTIATE_TEST_SUITE_P(Sqlite, VersionSearchTest, ::testing::Values(Dialect::kSqlite));
}  // namespace zv::metadata::db::daos::versions::testing
