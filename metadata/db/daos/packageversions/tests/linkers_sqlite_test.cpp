#include "metadata/db/daos/packageversions/tests/linkers_test.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::packageversions::testing {
INSTANTIATE_TEST_SUITE_P(Sqlite, LinkersDbTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
}  // namespace zv::metadata::db::daos::packageversions::testing
