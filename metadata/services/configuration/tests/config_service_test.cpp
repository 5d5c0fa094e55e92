// The configuration service and the shared-configuration storage under it,
// on migrated databases.
#include <gtest/gtest.h>

#include "metadata/db/daos/sharedconfigs/shared_configs_dao.h"
#include "metadata/services/configuration/config_service.h"
#include "metadata/services/testing/service_container.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::services::configuration {
namespace {

using services::testing::ServiceContainer;

class ConfigServiceTest : public ::testing::TestWithParam<base::db::Dialect> {
 protected:
  void SetUp() override {
    env_ = ServiceContainer::Open(GetParam());
    ASSERT_NE(env_, nullptr);
    std::shared_ptr<db::daos::sharedconfigs::SharedConfigsDao> dao =
        db::daos::sharedconfigs::NewSharedConfigDao(*env_->container);
    storage_ = db::storage::sharedconfigs::NewSharedConfigStorageService(*env_->container, dao);
    service_ = NewConfigServiceWithStorage(storage_);
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<ServiceContainer> env_;
  std::shared_ptr<db::storage::sharedconfigs::SharedConfigStorageService> storage_;
  std::shared_ptr<ConfigService> service_;
};

TEST_P(ConfigServiceTest, CreateGetAndReplace) {
  ASSERT_TRUE(service_->Create(ctx_, "service_id", "zvmt@first").flag);
  auto stored = service_->Get(ctx_, "service_id");
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->Data.data, "zvmt@first");
  EXPECT_NE(stored->Id, 0);

  auto again = service_->Create(ctx_, "service_id", "zvmt@second");  // the unique name refuses it
  EXPECT_FALSE(again.flag);
  EXPECT_FALSE(again.status);
  EXPECT_EQ(service_->Get(ctx_, "service_id")->Data.data, "zvmt@first");

  auto replaced = service_->CreateOrUpdate(ctx_, "service_id", "zvmt@third");
  ASSERT_TRUE(replaced.status) << replaced.status.error().Text();
  EXPECT_TRUE(replaced.flag);
  auto now = service_->Get(ctx_, "service_id");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->Id, stored->Id);  // the stored identifier stays
  EXPECT_EQ(now->Data.data, "zvmt@third");
  EXPECT_TRUE(env_->log().Has("info Updating shared storage with name (service_id)"));

  ASSERT_TRUE(service_->CreateOrUpdate(ctx_, "fresh", "").flag);  // an empty text is a value
  EXPECT_TRUE(env_->log().Has("info Creating new shared storage with name (fresh)"));
  auto fresh = service_->Get(ctx_, "fresh");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->Data.data, "");
  EXPECT_NE(fresh->Id, stored->Id);
}

TEST_P(ConfigServiceTest, StorageCreateAssignsAnIdTheCallerSees) {
  SharedConfig c;
  c.ConfigName = "x";
  ASSERT_TRUE(storage_->Create(ctx_, c).flag);
  EXPECT_NE(c.Id, 0);
  SharedConfig given;
  given.Id = 77;
  given.ConfigName = "y";
  ASSERT_TRUE(storage_->Create(ctx_, given).flag);
  EXPECT_EQ(storage_->FindByConfigName(ctx_, "y")->Id, 77);
}

TEST_P(ConfigServiceTest, Refusals) {
  auto empty_create = service_->Create(ctx_, "", "x");
  EXPECT_FALSE(empty_create.flag);
  ASSERT_FALSE(empty_create.status);
  EXPECT_EQ(empty_create.status.error().Text(), "error saving startup info, cannot save config with an empty key");
  auto empty_upsert = service_->CreateOrUpdate(ctx_, "", "x");
  ASSERT_FALSE(empty_upsert.status);
  EXPECT_EQ(empty_upsert.status.error().Text(), "error saving startup info, cannot save config with an empty key");
  auto empty_get = service_->Get(ctx_, "");
  ASSERT_FALSE(empty_get.has_value());
  EXPECT_EQ(empty_get.error().Text(), "cannot get config with an empty key");
  auto unknown = service_->Get(ctx_, "nothing");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "failed to find sharedConfig with config_name (nothing)");
}

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, ConfigServiceTest, ::testing::Values(base::db::Dialect::kPostgres),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, ConfigServiceTest, ::testing::Values(base::db::Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace
}  // namespace zv::metadata::services::configuration
