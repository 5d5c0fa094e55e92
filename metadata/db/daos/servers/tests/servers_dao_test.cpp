// The servers DAO on migrated databases: the start sequence of a node
// (create, create again, find, update) and its heartbeat.
#include <gtest/gtest.h>

#include "metadata/db/daos/servers/servers_dao.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::servers {
namespace {

class ServersDaoTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto d = metadata::testing::MigratedDatabase::Open(GetParam());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    harness_ = std::make_unique<daos::testing::DaoHarness<ServersDao>>(db_->bearer(), NewServerDao);
  }
  static MetadataServer Row(std::int64_t stamp) {
    MetadataServer s;
    s.Id = "node-1";
    s.Created = stamp;
    s.Modified = stamp;
    s.Version = "7." + std::to_string(stamp);
    s.LastHeartbeat = stamp;
    s.BaseUrl = "http://router:" + std::to_string(stamp);
    s.NodeUniqueId = stamp;
    return s;
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::unique_ptr<daos::testing::DaoHarness<ServersDao>> harness_;
};

TEST_P(ServersDaoTest, StartSequence) {
  auto& dao = *harness_->dao;
  auto first = dao.Create(ctx_, Row(1));
  ASSERT_TRUE(first.status) << first.status.error().Text();
  EXPECT_TRUE(first.flag);
  auto again = dao.Create(ctx_, Row(2));  // the id is stored: read and update instead
  EXPECT_FALSE(again.status);
  EXPECT_FALSE(again.flag);

  auto found = dao.FindById(ctx_, "node-1");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->BaseUrl, "http://router:1");

  harness_->recording->Reset();
  auto updated = dao.Update(ctx_, Row(3));
  ASSERT_TRUE(updated.status) << updated.status.error().Text();
  EXPECT_TRUE(updated.flag);
  auto call = harness_->Last();
  auto base_url = call.text.find("base_url"), version = call.text.find("version");
  EXPECT_LT(base_url, call.text.find("last_heartbeat")) << call.text;
  EXPECT_LT(call.text.find("node_unique_id"), version) << call.text;
  EXPECT_EQ(call.args, (std::vector<Value>{Value("http://router:3"), Value(3), Value(3), Value(3), Value("7.3"),
                                           Value("node-1")}));
  auto stored = dao.FindById(ctx_, "node-1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Created, 1);  // never rewritten
  EXPECT_EQ(stored->Modified, 3);
  EXPECT_EQ(stored->Version, "7.3");
  EXPECT_EQ(stored->NodeUniqueId, 3);

  auto beat = dao.UpdateHeartbeat(ctx_, "node-1");
  ASSERT_TRUE(beat.status);
  EXPECT_TRUE(beat.flag);
  stored = dao.FindById(ctx_, "node-1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_GT(stored->LastHeartbeat, 1'600'000'000'000);
  EXPECT_EQ(stored->Modified, 3);
}

TEST_P(ServersDaoTest, UnknownIds) {
  auto& dao = *harness_->dao;
  auto beat = dao.UpdateHeartbeat(ctx_, "nobody");
  ASSERT_TRUE(beat.status);
  EXPECT_FALSE(beat.flag);
  auto updated = dao.Update(ctx_, Row(1));
  ASSERT_TRUE(updated.status);
  EXPECT_FALSE(updated.flag);
  auto deleted = dao.Delete(ctx_, "nobody");
  ASSERT_TRUE(deleted.status);
  EXPECT_FALSE(deleted.flag);
  auto found = dao.FindById(ctx_, "nobody");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(), "servers find by id failed, cannot find server with id (nobody)");
}

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, ServersDaoTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, ServersDaoTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace
}  // namespace zv::metadata::db::daos::servers
