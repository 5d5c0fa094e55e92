// The bearer built as the service's start builds it: the configuration
// bearer over a real system.yaml in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "metadata/base/db/config_settings.h"
#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/base/testing/metadata_home.h"

namespace zv::metadata::base::db {
namespace {

class BearerFromHomeTest : public base::testing::MetadataHome {};

TEST_F(BearerFromHomeTest, SqliteFileFromTheConfiguration) {
  struct Case {
    const char* name;
    std::string database_yaml;  // under metadata.database
    std::string file;           // relative to the home
    bool new_folder;            // the bearer makes the file's folder (0700); the home makes the data folder
    std::string line;           // a line the start writes
  };
  const Case cases[] = {
      {"default file in the data folder", "    type: sqlite\n", "var/data/metadata/sqlite.db", false,
       "debug Connection to (db config: "},
      {"native form with a placeholder from the configuration",
       "    type: sqlite\n    url: go:" + dir_.Dir() + "/own/${custom.dbfile}?_fk=yes\n", "own/meta.db", true,
       "debug Changing placeholder config ${custom.dbfile}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("shared:\n  node:\n    id: n1\ncustom:\n  dbfile: meta.db\nmetadata:\n  keys:\n    readAttempts: 2\n"
                "  database:\n" + c.database_yaml);
    auto logger = std::make_shared<commons::log::testing::RecordingLogger>();
    auto cb = NewConfigBearer(zv::Context::Background(), home_, logger);
    ASSERT_TRUE(cb.has_value()) << cb.error().Text();
    db::testing::RecordingLoggerBearer lb;
    auto b = NewDatabaseBearer(zv::Context::Background(), *cb, lb, nullptr);
    ASSERT_TRUE(b.has_value()) << b.error().Text() << "\n" << lb.logger->All();
    EXPECT_EQ((*b)->DbType(), Dialect::kSqlite);
    const std::string file = dir_.Dir() + "/" + c.file;
    EXPECT_TRUE(std::filesystem::exists(file)) << lb.logger->All();
    struct stat st {};
    ASSERT_EQ(::stat(std::filesystem::path(file).parent_path().c_str(), &st), 0);
    if (c.new_folder) {
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    auto [ctx, cancel] = WithTimeout(zv::Context::Background(), std::chrono::seconds(30));
    EXPECT_TRUE((*b)->Ping(ctx));
    EXPECT_TRUE(lb.logger->Has(c.line)) << lb.logger->All();
    (void)(*b)->Close();
  }
}

// The start-up builds the switches over the configuration bearer before the
// bearer, which answers through them.
TEST_F(BearerFromHomeTest, SwitchesFromTheConfiguration) {
  const struct {
    const char* setting;  // metadata.database.disableParallelSelect, or none
    bool parallel;
  } cases[] = {{nullptr, false}, {"true", false}, {"false", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "default");
    std::string yaml = "shared:\n  node:\n    id: n1\nmetadata:\n  database:\n    type: sqlite\n";
    if (c.setting != nullptr) yaml += std::string("    disableParallelSelect: ") + c.setting + "\n";
    WriteConfig(yaml);
    auto cb = NewConfigBearer(zv::Context::Background(), home_, std::make_shared<commons::log::testing::RecordingLogger>());
    ASSERT_TRUE(cb.has_value()) << cb.error().Text();
    auto switches = NewDatabaseFeatures(*cb);
    EXPECT_EQ(switches->ParallelSelectEnabled(zv::Context::Background()), c.parallel);
    db::testing::RecordingLoggerBearer lb;
    auto b = NewDatabaseBearer(zv::Context::Background(), *cb, lb, nullptr, switches);
    ASSERT_TRUE(b.has_value()) << b.error().Text() << "\n" << lb.logger->All();
    EXPECT_EQ(&(*b)->GetFeatures(), switches.get());
    (void)(*b)->Close();
  }
}

}  // namespace
}  // namespace zv::metadata::base::db
