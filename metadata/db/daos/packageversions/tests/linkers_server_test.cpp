#include "metadata/db/daos/packageversions/tests/linkers_test.h"

namespace zv::metadata::db::daos::packageversions::testing {
INSTANTIATE_TEST_SUITE_P(Servers, LinkersDbTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb));
}  // namespace zv::metadata::db::daos::packageversions::testing
