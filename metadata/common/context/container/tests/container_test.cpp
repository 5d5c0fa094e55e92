#include "metadata/common/context/container/container.h"

#include <gtest/gtest.h>

#include "metadata/base/db/database_bearer.h"

namespace zv::metadata::common::context::container {
namespace {

const zv::ContextKey<std::string> kTrace{"traceid"};

TEST(AppContainerTest, PassesTheStartUpContextAndHandsOutBearers) {
  auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background().WithValue(kTrace, std::string("t-1")),
                                       std::chrono::hours(1));
  auto db = svc::db::NewOfflineDatabaseBearer(svc::db::Dialect::kPostgres);
  AppContainer::Bearers bearers;
  bearers.database = db;
  AppContainer app(ctx, bearers);
  ASSERT_NE(app.Value(kTrace), nullptr);
  EXPECT_EQ(*app.Value(kTrace), "t-1");
  EXPECT_EQ(app.Database(), db);
  EXPECT_EQ(app.NrAgent(), nullptr);
  EXPECT_TRUE(app.Deadline().has_value());
  EXPECT_FALSE(app.Done());
  cancel();
  EXPECT_TRUE(app.Done());
  ASSERT_TRUE(app.Err().has_value());
  EXPECT_TRUE(app.Err()->Is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace zv::metadata::common::context::container
