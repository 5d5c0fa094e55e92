#include "metadata/db/daos/packages/tests/packages_dao_db_cases.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::packages::testing {
INSTANTIATE_TEST_SUITE_P(Servers, PackagesDaoDbTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, PackageSearchTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
}  // namespace zv::metadata::db::daos::packages::testing
