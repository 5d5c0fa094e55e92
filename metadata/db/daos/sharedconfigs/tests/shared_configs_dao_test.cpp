// The shared configuration DAO on migrated databases: the service-id start
// sequence, deletes, and Update replacing an entry as one unit.
#include <gtest/gtest.h>

#include "metadata/db/daos/sharedconfigs/shared_configs_dao.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::sharedconfigs {
namespace {

class SharedConfigsDaoTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto d = metadata::testing::MigratedDatabase::Open(GetParam());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    harness_ = std::make_unique<daos::testing::DaoHarness<SharedConfigsDao>>(db_->bearer(), NewSharedConfigDao);
  }
  static MetadataSharedConfig Row(std::int64_t id, std::string name, std::string data) {
    MetadataSharedConfig c;
    c.Id = id;
    c.ConfigName = std::move(name);
    c.Modified = id * 10;
    c.Data = model::records::Bytes{std::move(data)};
    return c;
  }
  static std::string Text(const MetadataSharedConfig& c) { return c.Data.data; }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::unique_ptr<daos::testing::DaoHarness<SharedConfigsDao>> harness_;
};

TEST_P(SharedConfigsDaoTest, ServiceIdStartSequence) {
  auto& dao = *harness_->dao;
  ASSERT_TRUE(dao.Create(ctx_, Row(1, "service_id", "first")).flag);
  auto second = dao.Create(ctx_, Row(2, "service_id", "second"));  // a later node reads instead
  EXPECT_FALSE(second.status);
  EXPECT_FALSE(second.flag);
  auto found = dao.FindByConfigName(ctx_, "service_id");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->Id, 1);
  EXPECT_EQ(Text(*found), "first");

  auto updated = dao.Update(ctx_, 1, Row(1, "service_id", "third"));
  ASSERT_TRUE(updated.status) << updated.status.error().Text();
  EXPECT_TRUE(updated.flag);
  found = dao.FindByConfigName(ctx_, "service_id");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(Text(*found), "third");
  EXPECT_EQ(found->Modified, 10);

  auto inserted = dao.Update(ctx_, 5, Row(5, "other", "x"));  // no row: inserted
  ASSERT_TRUE(inserted.status);
  EXPECT_TRUE(inserted.flag);

  auto missing = dao.FindByConfigName(ctx_, "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "failed to find sharedConfig with config_name (nothing)");
}

TEST_P(SharedConfigsDaoTest, FailedUpdateKeepsTheEntry) {
  auto& dao = *harness_->dao;
  ASSERT_TRUE(dao.Create(ctx_, Row(1, "a", "kept")).flag);
  ASSERT_TRUE(dao.Create(ctx_, Row(2, "b", "other")).flag);
  auto clash = dao.Update(ctx_, 1, Row(1, "b", "clash"));  // the insert fails on the name
  EXPECT_FALSE(clash.status);
  EXPECT_FALSE(clash.flag);
  auto kept = dao.FindByConfigName(ctx_, "a");
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(Text(*kept), "kept");
}

TEST_P(SharedConfigsDaoTest, Deletes) {
  auto& dao = *harness_->dao;
  ASSERT_TRUE(dao.Create(ctx_, Row(1, "a", "x")).flag);
  auto partly = dao.Delete(ctx_, {1, 9});
  ASSERT_TRUE(partly.status);
  EXPECT_FALSE(partly.flag);
  EXPECT_FALSE(dao.FindByConfigName(ctx_, "a").has_value());
  auto none = dao.Delete(ctx_, {});
  ASSERT_TRUE(none.status);
  EXPECT_TRUE(none.flag);
}

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, SharedConfigsDaoTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, SharedConfigsDaoTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace
}  // namespace zv::metadata::db::daos::sharedconfigs
