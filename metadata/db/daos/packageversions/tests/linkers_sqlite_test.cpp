#include "metadata/db/daos/packageversions/tests/linkers_test.h"

namespace zv::metadata::db::daos::packageversions::testing {
INSTANTIATE_TEST_SUITE_P(Sqlite, LinkersDbTest, ::testing::Values(Dialect::kSqlite));
}  // namespace zv::metadata::db::daos::packageversions::testing
