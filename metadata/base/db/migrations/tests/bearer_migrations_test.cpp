#include "metadata/base/db/migrations/bearer_migrations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commons/log/testing/recording_logger.h"
#include "metadata/base/db/database_bearer.h"
#include "platform/testing/temp_dir.h"

namespace zv::metadata::base::db::migrations {
namespace {

using commons::log::Level;
using commons::log::testing::RecordingLogger;

// The lines at info level and above: the bearer's transactions add debug lines.
std::vector<std::string> InfoAndAbove(const RecordingLogger& log) {
  std::vector<std::string> out;
  auto lines = log.LeveledLines();
  auto levels = log.Levels();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (levels[i] >= Level::kInfo) out.push_back(lines[i]);
  }
  return out;
}

class BearerMigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DatabaseBearerOptions o;
    o.logger = logger_;
    o.settings = [] { return DatabaseSettings{}; };
    o.driver = "sqlite3";
    o.native_url = dir_.Path() + "/metadata.db?_fk=true&_busy_timeout=5000&_txlock=immediate";
    o.safe_config = "type sqlite";
    o.attempts = 1;
    auto b = NewDatabaseBearer(zv::Context::Background(), std::move(o));
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bearer_ = *b;
  }
  void TearDown() override {
    if (bearer_) (void)bearer_->Close();
  }

  platform::testing::TempDir dir_{"zv-bearer-migrations"};
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<DatabaseBearer> bearer_;
};

TEST_F(BearerMigrationsTest, StartUpMigratesOnceThroughTheBearer) {
  auto assets = NewAssetsBearer();
  RecordingLogger first;
  ASSERT_TRUE(ExecMigrations(zv::Context::Background(), *bearer_, first, *assets).has_value()) << first.All();
  auto lines = InfoAndAbove(first);
  ASSERT_EQ(lines.size(), 41u) << first.All();
  EXPECT_EQ(lines.front(), "info Applying 39 migrations files");
  EXPECT_TRUE(lines.back().starts_with("info Applied ")) << lines.back();
  auto rows = bearer_->ExecuteQuery(zv::Context::Background(), "SELECT COUNT(*) FROM md_database_migrations", {});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*(*(*rows)[0].Int(0)), 39);

  RecordingLogger second;
  ASSERT_TRUE(ExecMigrations(zv::Context::Background(), *bearer_, second, *assets).has_value()) << second.All();
  EXPECT_EQ(InfoAndAbove(second), std::vector<std::string>{"info Applying 39 migrations files"});
}

}  // namespace
}  // namespace zv::metadata::base::db::migrations
