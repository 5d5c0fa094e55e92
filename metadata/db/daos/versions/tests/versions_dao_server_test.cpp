#include "metadata/db/daos/versions/tests/versions_dao_db_cases.h"

namespace zv::metadata::db::daos::versions::testing {
INSTANTIATE_TEST_SUITE_P(Servers, VersionsDaoDbTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb));
INSTANTIATE_TEST_SUITE_P(Servers, VersionSearchTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb));
}  // namespace zv::metadata::db::daos::versions::testing
