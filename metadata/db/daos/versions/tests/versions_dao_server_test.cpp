#include "metadata/db/daos/versions/tests/versions_dao_db_cases.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::versions::testing {
INSTANTIATE_TEST_SUITE_P(Servers, VersionsDaoDbTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, VersionSearchTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
}  // namespace zv::metadata::db::daos::versions::testing
