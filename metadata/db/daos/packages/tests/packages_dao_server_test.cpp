#include "metadata/db/daos/packages/tests/packages_dao_db_cases.h"

namespace zv::metadata::db::daos::packages::testing {
INSTANTIATE_TEST_SUITE_P(Servers, PackagesDaoDbTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb));
INSTANTIATE_TEST_SUITE_P(Servers, PackageSearchTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb));
}  // namespace zv::metadata::db::daos::packages::testing
