#include "metadata/db/daos/packages/tests/packages_dao_db_cases.h"

namespace zv::metadata::db::daos::packages::testing {
INSTANTIATE_TEST_SUITE_P(Sqlite, PackagesDaoDbTest, ::testing::Values(Dialect::kSqlite));
INSTANTIATE_TEST_SUITE_P(Sqlite, PackageSearchTest, ::testing::Values(Dialect::kSqlite));
}  // namespace zv::metadata::db::daos::packages::testing
