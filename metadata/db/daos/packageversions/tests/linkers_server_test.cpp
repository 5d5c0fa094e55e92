#include "metadata/db/daos/packageversions/tests/linkers_test.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::packageversions::testing {
INSTANTIATE_TEST_SUITE_P(Servers, LinkersDbTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
}  // namespace zv::metadata::db::daos::packageversions::testing
