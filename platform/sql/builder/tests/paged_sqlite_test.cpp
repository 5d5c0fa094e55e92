#include <gtest/gtest.h>

#include "platform/sql/builder/tests/paged_db.h"

namespace zv::platform::sql::builder::testing {
namespace {

TEST(PagedSqliteTest, PagesReturnTheExpectedRows) {
  auto db = DB::Open("sqlite3", ":memory:");
  ASSERT_TRUE(db.has_value());
  // One connection: every connection to ":memory:" is a database of its own.
  (*db)->SetMaxOpenConns(1);
  CheckPagedQueries(**db, Dialect::kSqlite);
}

}  // namespace
}  // namespace zv::platform::sql::builder::testing
