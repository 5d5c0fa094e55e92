// The server storage over SQLite: times converted both ways, the refusals
// of a second insert, and writes to a node without a row.
#include <gtest/gtest.h>

#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/db/storage/servers/servers_storage.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::storage::servers {
namespace {

using util::jobs::TimeFromUnixMillis;

TEST(ServerStorageTest, NodeRowLifecycle) {
  auto db = metadata::testing::MigratedDatabase::Open(base::db::Dialect::kSqlite);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  daos::testing::DaoHarness<daos::servers::ServersDao> h((*db)->bearer(), daos::servers::NewServerDao);
  std::shared_ptr<daos::servers::ServersDao> dao(std::move(h.dao));
  auto storage = NewServerStorageService(h.container, dao);
  const zv::Context ctx = zv::Context::Background();

  Server s;
  s.Id = "n1";
  s.Created = s.Modified = s.LastHeartbeat = TimeFromUnixMillis(1'700'000'000'123);
  s.Version = "7.1";
  s.BaseUrl = "http://localhost:8046";
  s.NodeUniqueId = 9;
  ASSERT_TRUE(storage->Create(ctx, s).flag);
  auto twice = storage->Create(ctx, s);
  EXPECT_FALSE(twice.flag);
  EXPECT_FALSE(twice.status);

  Server other = s;
  other.Id = "n2";  // same node unique id
  EXPECT_FALSE(storage->Create(ctx, other).status);

  s.Created = TimeFromUnixMillis(5);
  s.Modified = TimeFromUnixMillis(1'700'000'000'999);
  s.NodeUniqueId = 10;
  ASSERT_TRUE(storage->Update(ctx, s).flag);
  auto found = storage->FindById(ctx, "n1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Created, TimeFromUnixMillis(1'700'000'000'123));  // never rewritten
  EXPECT_EQ(found->Modified, TimeFromUnixMillis(1'700'000'000'999));
  EXPECT_EQ(found->NodeUniqueId, 10);

  auto beat = storage->UpdateHeartbeat(ctx, "nobody");
  EXPECT_TRUE(beat.status);
  EXPECT_FALSE(beat.flag);
  auto missing = storage->FindById(ctx, "nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "servers find by id failed, cannot find server with id (nobody)");
}

}  // namespace
}  // namespace zv::metadata::db::storage::servers
