#include "commons/loglevels/loglevels.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commons/sysconfig/testing/product_home.h"

namespace zv::commons::loglevels {
namespace {

using sysconfig::testing::Eventually;
using sysconfig::testing::TempProductHome;

class LogLevelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.LogFolder = home_.Dir() + "/log";
    config_.ArchivedLogFolder = home_.Dir() + "/log/archived";
    config_.ServiceName = "zvmt";
    config_.ApplicationLevel = "info";
    config_.ApplicationLog.FileName = "metadata-service.log";
    config_.RequestLog.FileName = "metadata-request.log";
    config_.MetricsLog.FileName = "metadata-metrics.log";
    config_.TrafficLog.FileName = "metadata-traffic.log";
    log::LoggerFactoryOptions options;
    options.console = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      console_ += line;
      return zv::Ok();
    };
    options.error_output = [](std::string_view) {};
    factory_ = log::InitLoggerFactory(config_, nullptr, options);
  }

  void Write(const std::string& yaml) { writer_.Write(home_.ConfigFile(), yaml); }

  std::shared_ptr<sysconfig::Holder> LoadWatched(const std::string& yaml) {
    Write(yaml);
    sysconfig::FileWatchConfig watch;
    watch.context = ctx_;
    watch.updatable_keys = {"metadata.port"};  // the level keys are the helper's to add
    watch.polling_interval = std::chrono::milliseconds(20);
    auto holder = sysconfig::Load(home_.ConfigFile(), {sysconfig::WithLogger(log::NilLogger()),
                                                       sysconfig::WithFileWatcher(watch)});
    EXPECT_TRUE(holder.has_value());
    return holder.value_or(nullptr);
  }

  // Whether a debug line of `logger` reaches the console now.
  bool DebugShows(log::Logger& logger, const std::string& marker) {
    logger.Debugfc(Context::Background(), "%s", marker);
    std::lock_guard lock(mu_);
    return console_.find(marker) != std::string::npos;
  }

  TempProductHome home_;
  log::LoggerConfig config_;
  std::shared_ptr<log::LoggerFactory> factory_;
  std::pair<Context, CancelFunc> cancel_ = WithCancel(Context::Background());
  Context ctx_ = cancel_.first;
  std::mutex mu_;
  std::string console_;
  sysconfig::testing::NewerWriter writer_;
};

TEST_F(LogLevelsTest, RunningLoggersFollowLevelsChangedInTheFile) {
  auto holder = LoadWatched("metadata:\n  logging:\n    application:\n      level: info\n");
  auto root = factory_->GetLogger("startup");  // fetched before the helper runs; follows the application level
  auto db = factory_->GetLogger("database");
  ASSERT_TRUE(FollowLogLevels(holder, "metadata", factory_));
  EXPECT_FALSE(DebugShows(*root, "Root-0"));  // the line format capitalises messages
  EXPECT_FALSE(DebugShows(*db, "Db-0"));

  struct Step {
    std::string yaml;
    bool root_debug;
    bool db_debug;
  };
  const Step steps[] = {
      {"metadata:\n  logging:\n    application:\n      level: debug\n", true, true},
      {"metadata:\n  logging:\n    application:\n      level: info\n      packages:\n        database:\n"
       "          level: debug\n",
       false, true},
      {"metadata:\n  logging:\n    application:\n      level: warn\n", false, false},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.yaml);
    Write(s.yaml);
    ASSERT_TRUE(Eventually([&] {
      return root->Enabled(log::Level::kDebug) == s.root_debug && db->Enabled(log::Level::kDebug) == s.db_debug;
    }));
    EXPECT_EQ(DebugShows(*root, "Root-" + std::to_string(++n)), s.root_debug);
    EXPECT_EQ(DebugShows(*db, "Db-" + std::to_string(++n)), s.db_debug);
  }
}

TEST_F(LogLevelsTest, ReadsTheLevelsAtOnceAndRefusesAHolderThatCannotReport) {
  Write("metadata:\n  logging:\n    application:\n      level: error\n      packages:\n        db:\n"
        "          level: trace\n");
  auto holder = sysconfig::Load(home_.ConfigFile(), {sysconfig::WithLogger(log::NilLogger())});
  ASSERT_TRUE(holder.has_value());
  log::LoggerLevel app;
  std::map<std::string, log::LoggerLevel, std::less<>> packages;
  ASSERT_TRUE(FollowLogLevels(*holder, "metadata", [&](auto a, auto p) {
    app = a;
    packages = p;
  }));
  EXPECT_EQ(app, "error");
  EXPECT_EQ(packages, (std::map<std::string, log::LoggerLevel, std::less<>>{{"db", "trace"}}));

  // A holder made elsewhere (a test double) cannot report changes.
  struct Plain : sysconfig::Holder {
    std::shared_ptr<sysconfig::FileHandler> FileHandler() const override { return nullptr; }
    Result<std::string> GetJoinKey() const override { return ""; }
    Result<crypto::SecretKeyPtr> GetMasterKey() const override { return std::unexpected(Error("none")); }
    Result<std::string> GetRawString(std::string_view) const override { return ""; }
    std::string GetRouterBaseUrl() const override { return ""; }
    Result<std::string> GetString(std::string_view) const override { return ""; }
    std::string GetStringOrDefault(std::string_view, std::string_view) const override { return ""; }
    std::string PrintableEffectiveConfig() const override { return ""; }
    Status Unmarshal(const sysconfig::Record&) const override { return Ok(); }
  };
  bool called = false;
  EXPECT_FALSE(FollowLogLevels(std::make_shared<Plain>(), "metadata", [&](auto, auto) { called = true; }));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zv::commons::loglevels
