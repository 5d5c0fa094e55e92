#include "metadata/base/config_bearer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "commons/log/testing/recording_logger.h"
#include "metadata/base/testing/metadata_home.h"
#include "platform/testing/threads.h"

namespace zv::metadata::base {
namespace {

using commons::log::testing::RecordingLogger;
using namespace std::chrono_literals;
using platform::testing::ThreadCount;

class ConfigBearerTest : public testing::MetadataHome {
 protected:
  std::shared_ptr<ConfigBearer> NewBearer(std::chrono::nanoseconds poll = 0ns) {
    ConfigBearerOptions opts;
    opts.clock = clock_;
    opts.poll_interval = poll;
    auto bearer = NewConfigBearer(ctx_, home_, logger_, opts);
    EXPECT_TRUE(bearer.has_value()) << bearer.error().Text();
    return bearer.value_or(nullptr);
  }

  // Runs the validation, moving the fake clock one interval on whenever the
  // retry waits; `between` runs before each move.
  Status Validate(ConfigBearer& bearer, const std::function<void(int)>& between = {}) {
    std::atomic<bool> finished{false};
    Status st;
    std::thread runner([&] {
      st = bearer.ValidateConfig(ctx_, logger_);
      finished = true;
    });
    for (std::size_t sleeps = 1; !finished;) {
      if (!clock_->WaitForSleeps(sleeps, 10ms)) continue;
      if (between) between(static_cast<int>(sleeps - 1));
      ++sleeps;
      clock_->Advance(bearer.Get()->Keys.ReadIntervalDuration);
    }
    runner.join();
    return st;
  }

  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<util::jobs::FakeClock> clock_ = std::make_shared<util::jobs::FakeClock>();
  zv::Context ctx_ = zv::Context::Background();
};

TEST_F(ConfigBearerTest, ValidatesAtTheFirstTryWithDefaults) {
  WriteConfig("shared:\n  node:\n    id: n1\n");
  auto bearer = NewBearer();
  ASSERT_TRUE(bearer);
  ASSERT_TRUE(Validate(*bearer).has_value());
  const auto c = bearer->Get();
  EXPECT_EQ(c->Node.Id, "n1");
  EXPECT_EQ(c->Database.Type, model::DatabaseType::kSqlite);
  EXPECT_EQ(c->Port, 8086);
  EXPECT_TRUE(logger_->Matching("config validation failed").empty());
  EXPECT_TRUE(logger_->Has("trace Derived database type: sqlite -> 1"));
  EXPECT_EQ(bearer->GetDefaultDatabaseUrl(),
            home_->DataDirectory() + "/sqlite.db?_fk=yes&_busy_timeout=5000&_txlock=immediate&cache=shared");
}

TEST_F(ConfigBearerTest, ValidationFailures) {
  const struct {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"metadata:\n  keys:\n    readAttempts: 3\n",
       "node configuration incomplete: node id is not configured"},
      {"shared:\n  node:\n    id: n1\nmetadata:\n  keys:\n    readAttempts: 2\n  database:\n    type: PostgreSQL\n",
       "reading db properties failed: could not derive db properties from system yaml: Type: PostgreSQL: "
       "Could not set db properties to application configuration - unknown type: 'PostgreSQL'"},
      {"shared:\n  node:\n    id: n1\nmetadata:\n  keys:\n    readAttempts: 2\n  database:\n    type: ''\n",
       "reading db properties failed: could not derive db properties from system yaml: Type: : "
       "Could not set db properties to application configuration - type is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    logger_ = std::make_shared<RecordingLogger>();
    WriteConfig(c.yaml);
    auto bearer = NewBearer();
    ASSERT_TRUE(bearer);
    const std::int64_t attempts = bearer->Get()->Keys.ReadAttempts;
    Status st = Validate(*bearer);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want);
    const auto tries = logger_->Matching("config validation failed");
    EXPECT_EQ(static_cast<std::int64_t>(tries.size()), attempts);
    for (const auto& line : tries) {
      EXPECT_EQ(line, std::string("[Metadata-ReadSystemYaml] config validation failed (") + c.want + ". Retrying...)");
    }
    EXPECT_TRUE(logger_->Has(std::string("panic Error reading configuration from system.yaml : ") + c.want));
  }
}

TEST_F(ConfigBearerTest, NodeIdWrittenWhileRetryingLetsTheStartGoOn) {
  WriteConfig("metadata:\n  port: 9000\n");
  auto bearer = NewBearer();
  ASSERT_TRUE(bearer);
  Status st = Validate(*bearer, [&](int tick) {
    if (tick == 2) WriteConfig("metadata:\n  port: 9000\nshared:\n  node:\n    id: late\n");
  });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(bearer->Get()->Node.Id, "late");
  EXPECT_EQ(logger_->Matching("config validation failed").size(), 3u);
  EXPECT_FALSE(logger_->Has("panic"));
}

TEST_F(ConfigBearerTest, ValidationTriesLeaveNoWatcherRunning) {
  WriteConfig("metadata:\n  keys:\n    readAttempts: 4\n");
  auto bearer = NewBearer();
  ASSERT_TRUE(bearer);
  const std::size_t before = ThreadCount();
  ASSERT_FALSE(Validate(*bearer).has_value());
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(ConfigBearerTest, ReloadReplacesTheWatchedLevelsOnly) {
  WriteConfig("shared:\n  node:\n    id: n1\n");
  auto bearer = NewBearer(20ms);
  ASSERT_TRUE(bearer);
  const auto before = bearer->Get();
  EXPECT_EQ(before->Logging.Application.Level, "info");
  WriteConfig(
      "shared:\n  node:\n    id: n1\nmetadata:\n  port: 9999\n  logging:\n    application:\n      level: DEBUG\n"
      "      packages:\n        database:\n          level: trace\n");
  ASSERT_TRUE(Eventually([&] {
    const auto c = bearer->Get();
    return c->Logging.Application.Level == "debug" && c->Logging.Application.Packages.count("database") == 1;
  }));
  const auto after = bearer->Get();
  EXPECT_EQ(after->Logging.Application.Packages.at("database").Level, "trace");
  EXPECT_EQ(after->Port, 8086);  // other keys wait for the next start
  EXPECT_EQ(before->Logging.Application.Level, "info");  // a snapshot never changes
}

TEST_F(ConfigBearerTest, UnreadableFileEndsCreation) {
  WriteConfig("metadata: [unclosed\n");
  ConfigBearerOptions opts;
  auto bearer = NewConfigBearer(ctx_, home_, logger_, opts);
  ASSERT_FALSE(bearer.has_value());
  const auto lines = logger_->LeveledLines();
  ASSERT_GE(lines.size(), 2u);
  const std::string& error_line = lines[lines.size() - 2];
  const std::string& panic_line = lines.back();
  EXPECT_EQ(error_line.rfind("error sysconfig library failed, ", 0), 0u) << error_line;
  EXPECT_EQ(panic_line.rfind("panic Could not initialize config service ", 0), 0u) << panic_line;
}

TEST_F(ConfigBearerTest, EffectiveSettings) {
  WriteConfig(
      "shared:\n  node:\n    id: n1\n  newrelic:\n    licenseKey: 0123456789012345678901234567890123456789\n"
      "metadata:\n  database:\n    type: mysql\n    password: dbsecret\n");
  auto bearer = NewBearer();
  ASSERT_TRUE(bearer);
  const auto info = GetConfigInfo(*bearer);
  EXPECT_EQ(info.size(), 25u);
  const std::map<std::string, std::string> want = {
      {"Shared.NewRelic.LicenseKey", "*****"}, {"Database.Type", "2"},
      {"Port", "8086"},                        {"Profiling.Enabled", "false"},
      {"AccessClient.JoinTimeout", "3m0s"},    {"Keys.ReadIntervalDuration", "1s"},
      {"Keys.ReadAttempts", "120"},            {"Logging.Application.Rotation.Compress", "true"},
      {"Logging.Request.Rotation.MaxAgeDays", "365"}, {"Shared.NewRelic.DistributedTracerEnabled", "true"},
  };
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    ASSERT_EQ(info.count(name), 1u);
    EXPECT_EQ(info.at(name), value);
  }
  const std::string text = GetMetadataInfoForLog(*bearer);
  EXPECT_EQ(text.rfind("\nMetadata Info\n========================\n\n", 0), 0u);
  EXPECT_NE(text.find("\nPort" + std::string(48, ' ') + " | 8086"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("0123456789012345678901234567890123456789"), std::string::npos);

  // The effective configuration hides secrets too.
  RecordingLogger plain;
  bearer->PrintEffectiveConfig(ctx_, plain);
  ASSERT_EQ(plain.Lines().size(), 1u);
  EXPECT_TRUE(plain.Has("debug "));
  EXPECT_EQ(plain.Lines()[0].find("dbsecret"), std::string::npos);
  EXPECT_NE(plain.Lines()[0].find("metadata.database.type"), std::string::npos);

  // No licence key configured: still the mask.
  WriteConfig("shared:\n  node:\n    id: n1\n");
  EXPECT_EQ(GetConfigInfo(*NewBearer()).at("Shared.NewRelic.LicenseKey"), "*****");
}

}  // namespace
}  // namespace zv::metadata::base
