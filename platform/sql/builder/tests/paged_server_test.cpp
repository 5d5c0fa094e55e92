#include <gtest/gtest.h>

#include "platform/sql/builder/tests/paged_db.h"
#include "testing/dbserver/dbserver.h"

namespace zv::platform::sql::builder::testing {
namespace {

using zv::testing::dbserver::Kind;
using zv::testing::dbserver::Server;

void RunOn(Kind kind, Dialect d) {
  auto server = Server::Get(kind);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto name = (*server)->CreateDatabase();
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  auto db = DB::Open((*server)->Driver(), (*server)->Dsn(*name));
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  CheckPagedQueries(**db, d);
}

TEST(PagedServerTest, PostgresPagesReturnTheExpectedRows) { RunOn(Kind::kPostgres, Dialect::kPostgres); }
TEST(PagedServerTest, MariadbPagesReturnTheExpectedRows) { RunOn(Kind::kMariadb, Dialect::kMariadb); }

}  // namespace
}  // namespace zv::platform::sql::builder::testing
