#include "metadata/db/daos/packages/tests/packages_dao_db_cases.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::packages::testing {
INSTANTIATE_TEST_SUITE_P(Sqlite, PackagesDaoDbTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
INSTANTIATE_TEST_SUITE_P(Sqlite, PackageSearchTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
}  // namespace zv::metadata::db::daos::packages::testing
