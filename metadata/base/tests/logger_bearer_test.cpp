#include "metadata/base/logger_bearer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commons/sysconfig/testing/product_home.h"
#include "metadata/base/testing/metadata_home.h"
#include "metadata/common/log/log.h"
#include "platform/testing/sync.h"

namespace zv::metadata::base {
namespace {

using commons::sysconfig::testing::TempProductHome;
using namespace std::chrono_literals;

TEST(LoggerConfigAdapterTest, SettingsFromTheRecord) {
  TempProductHome dir;
  auto home = NewHomeDirBearer("");
  ASSERT_TRUE(home.has_value());
  Config c;
  c.Logging.Application = {{{"database", {"trace"}}}, "svc.log", "warn", true, {25, 10, 365, true, 0}};
  c.Logging.Request = {"req.log", false, {5, 2, 7, false, 3600}};
  c.Logging.Metrics = {"", false, {1, 1, 1, true, 0}};
  const auto lc = loggerConfigAdapter(c, **home);
  EXPECT_EQ(lc.ServiceName, "zvmt");
  EXPECT_EQ(lc.ServiceNameColor, "34;1m");
  EXPECT_EQ(lc.ApplicationLevel, "warn");
  EXPECT_EQ(lc.LogFolder, (*home)->LogDirectory());
  EXPECT_EQ(lc.ArchivedLogFolder, (*home)->ArchivedLogDir());
  EXPECT_EQ(lc.ApplicationLog.FileName, "svc.log");
  EXPECT_TRUE(lc.ApplicationLog.Console);
  EXPECT_TRUE(lc.ApplicationLog.Compress);
  EXPECT_EQ(lc.ApplicationLog.MaxAgeDays, 365);
  EXPECT_EQ(lc.RequestLog.FileName, "req.log");
  EXPECT_EQ(lc.RequestLog.RotationIntervalSecs, 3600);
  EXPECT_EQ(lc.RequestLog.MaxSizeMb, 5);
  EXPECT_EQ(lc.RequestLog.MaxFiles, 2);
  EXPECT_FALSE(lc.RequestLog.Compress);
  EXPECT_EQ(lc.MetricsLog.FileName, "metrics.log");  // empty path
  EXPECT_EQ(lc.TrafficLog.FileName, "metadata-traffic.log");
  EXPECT_EQ(lc.TrafficLog.MaxSizeMb, 1);
  EXPECT_EQ(lc.TrafficLog.MaxFiles, 1);
  EXPECT_EQ(lc.TrafficLog.MaxAgeDays, 1);
  EXPECT_FALSE(lc.TrafficLog.Compress);
  EXPECT_FALSE(lc.TrafficLog.Console);
  EXPECT_EQ(lc.TrafficLog.RotationIntervalSecs, 0);
  EXPECT_EQ(lc.PackageLevels.at("database"), "trace");
  EXPECT_EQ(PackageLevel(c, "database"), "trace");
  EXPECT_EQ(PackageLevel(c, "other"), "");
}

TEST(BannerTest, SixLinesOf78Columns) {
  const std::string banner = Banner("1.2.3");
  std::vector<std::string> lines;
  std::istringstream in(banner);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 9u);  // leading break, six art lines, version, blanks
  EXPECT_EQ(lines[0], "");
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(lines[i].size(), 78u) << i;
  EXPECT_EQ(lines[7], " 1.2.3");
  EXPECT_EQ(lines[8], std::string(78, ' '));
}

// The service's loggers on a temporary product home, writing to files.
class LoggerBearerTest : public testing::MetadataHome {
 protected:
  // `poll` zero: the watcher's own interval, as the program runs it.
  void Start(const std::string& yaml, std::chrono::nanoseconds poll = 20ms) {
    WriteConfig(yaml);
    ConfigBearerOptions opts;
    opts.poll_interval = poll;
    auto config = NewConfigBearer(zv::Context::Background(), home_, commons::log::NewDefaultLogger(
                                      std::make_shared<commons::log::LineLogger>([](std::string_view) {})),
                                  opts);
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    config_ = *config;
    commons::log::LoggerFactoryOptions fo;
    fo.console = [](std::string_view) { return Ok(); };
    auto bearer = NewLoggerBearer(zv::Context::Background(), config_, home_, fo);
    ASSERT_TRUE(bearer.has_value()) << bearer.error().Text();
    bearer_ = *bearer;
  }

  std::string ServiceLog() const {
    std::ifstream in(home_->LogDirectory() + "/metadata-service.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Logs a numbered line through `log` until it reaches the service log, or
  // a generous deadline passes.
  bool EventuallyLogged(const std::function<void(const std::string&)>& log) {
    int i = 0;
    return platform::testing::Eventually(
        [&] {
          const std::string marker = "Probe-" + std::to_string(i++) + "-" + std::to_string(++probe_);
          log(marker);
          return ServiceLog().find(marker) != std::string::npos;
        },
        60s);
  }

  bool Logged(const std::function<void(const std::string&)>& log) {
    const std::string marker = "Once-" + std::to_string(++probe_);
    log(marker);
    return ServiceLog().find(marker) != std::string::npos;
  }

  std::shared_ptr<ConfigBearer> config_;
  std::shared_ptr<LoggerBearer> bearer_;
  int probe_ = 0;
};

TEST_F(LoggerBearerTest, BannerAndTraceIds) {
  Start("metadata:\n  logging:\n    application:\n      level: debug\n");
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("|_|  |_|\\___|"), std::string::npos) << log;
  const zv::Context traced = zv::Context::Background().WithValue(metadata::common::log::kTraceIdKey, std::string("abc123"));
  bearer_->GetLogger("app")->Infofc(traced, "hello");
  const std::string after = ServiceLog();
  const auto at = after.find("Hello");
  ASSERT_NE(at, std::string::npos) << after;
  const std::string line = after.substr(after.rfind('\n', at) + 1, after.find('\n', at) - after.rfind('\n', at) - 1);
  EXPECT_NE(line.find("abc123"), std::string::npos) << line;
  EXPECT_NE(line.find("zvmt"), std::string::npos) << line;
}

TEST_F(LoggerBearerTest, LevelChangeInTheFileReachesRunningLoggers) {
  Start("metadata:\n  logging:\n    application:\n      level: info\n", 0ns);
  auto app = bearer_->GetLogger("app");
  EXPECT_FALSE(Logged([&](const std::string& m) { app->Debugfc(zv::Context::Background(), "%s", m); }));
  WriteConfig("metadata:\n  logging:\n    application:\n      level: debug\n");
  EXPECT_TRUE(EventuallyLogged([&](const std::string& m) { app->Debugfc(zv::Context::Background(), "%s", m); }));
}

TEST_F(LoggerBearerTest, PackageEntryChangesThatLoggerOnly) {
  Start("metadata:\n  logging:\n    application:\n      level: info\n");
  auto database = bearer_->GetLogger("database");
  auto other = bearer_->GetLogger("other");
  WriteConfig(
      "metadata:\n  logging:\n    application:\n      level: info\n      packages:\n        database:\n"
      "          level: trace\n");
  EXPECT_TRUE(EventuallyLogged([&](const std::string& m) { database->Tracefc(zv::Context::Background(), "%s", m); }));
  EXPECT_FALSE(Logged([&](const std::string& m) { other->Debugfc(zv::Context::Background(), "%s", m); }));
  // Removing the entry makes the logger follow the application level again.
  WriteConfig("metadata:\n  logging:\n    application:\n      level: warn\n");
  ASSERT_TRUE(platform::testing::Eventually(
      [&] { return !Logged([&](const std::string& m) { database->Infofc(zv::Context::Background(), "%s", m); }); },
      60s));
  EXPECT_FALSE(Logged([&](const std::string& m) { database->Tracefc(zv::Context::Background(), "%s", m); }));
  EXPECT_TRUE(Logged([&](const std::string& m) { database->Warningfc(zv::Context::Background(), "%s", m); }));
}

}  // namespace
}  // namespace zv::metadata::base
