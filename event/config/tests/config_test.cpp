#include "event/config/config.h"

#include <gtest/gtest.h>

#include <atomic>

#include "commons/log/testing/recording_logger.h"
#include "commons/sysconfig/testing/product_home.h"

namespace zv::event::config {
namespace {

using namespace std::chrono_literals;
using commons::sysconfig::testing::NewerWriter;
using commons::sysconfig::testing::ScopedEnv;
using commons::sysconfig::testing::TempProductHome;
using platform::testing::Eventually;

class ConfigTest : public testing::Test {
 protected:
  std::shared_ptr<Holder> Load(std::string_view yaml) {
    TempProductHome::Write(home_.ConfigFile(), yaml);
    auto h = LoadHolder(ctx_, home_.ConfigFile(), console_, 20ms);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? *h : nullptr;
  }
  void TearDown() override { cancel_(); }

  TempProductHome home_;
  std::pair<zv::Context, zv::CancelFunc> ctx_cancel_ = zv::WithCancel(zv::Context::Background());
  zv::Context ctx_ = ctx_cancel_.first;
  zv::CancelFunc cancel_ = ctx_cancel_.second;
  std::shared_ptr<commons::log::testing::RecordingLogger> console_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
};

TEST_F(ConfigTest, AnEmptyFileGivesTheDefaults) {
  auto h = Load("");
  const Config c = h->Get();
  EXPECT_EQ(c.Shared.Node.Id, "");
  EXPECT_EQ(c.Shared.Security.BootstrapKeysReadTimeoutSecs, 120);
  EXPECT_TRUE(c.Shared.NewRelic.DistributedTracerEnabled);
  EXPECT_FALSE(c.Shared.NewRelic.Enabled);
  EXPECT_EQ(c.Router.EntryPoints.InternalPort, 8046);
  EXPECT_EQ(c.Event.Port, 8061);
  EXPECT_EQ(c.Event.GrpcPort, 8062);
  EXPECT_EQ(c.Event.AccessClient.JoinTimeout, 3min);
  EXPECT_EQ(c.Event.TokenCache.Timeout, 1min);
  EXPECT_EQ(c.Event.ProxyCache.Interval, 5min);
  EXPECT_EQ(c.Event.BaseUrlCache.Interval, 5min);
  EXPECT_EQ(c.Event.DomainCache.Interval, 5min);
  EXPECT_EQ(c.Event.Webhooks.Timeout, 30s);
  EXPECT_EQ(c.Event.Webhooks.MaxIdleConnections, 100);
  EXPECT_EQ(c.Event.Webhooks.MaxIdleConnectionsPerHost, 100);
  EXPECT_FALSE(c.Event.Webhooks.TlsInsecure);
  EXPECT_EQ(c.Event.Webhooks.RetryCount, 5);
  EXPECT_EQ(c.Event.Webhooks.RetryWait, 10s);
  EXPECT_EQ(c.Event.RateLimit.Frequency, 1000.0);
  EXPECT_EQ(c.Event.RateLimit.BurstSize, 10000);
  EXPECT_EQ(c.Event.RateLimit.MaxConcurrentHandlers, 50000);
  EXPECT_EQ(c.Event.RateLimit.MaxKeysPerEvent, 10000);
  EXPECT_FALSE(c.Event.Profiling.Enabled);
  EXPECT_FALSE(c.Event.Metrics.Enabled);
  EXPECT_TRUE(c.Event.Metrics.Exclude.empty());
  EXPECT_EQ(c.Event.Metrics.Interval, 10s);
  EXPECT_EQ(c.Event.DepotrixClient.Request.Timeout, 5s);
  EXPECT_EQ(c.Event.SupportBundle.AggregationTimeout, 1h);
  const auto& app = c.Event.Logging.Application;
  EXPECT_EQ(app.FilePath, "event-service.log");
  EXPECT_EQ(app.Format, "zvtext");
  EXPECT_EQ(app.Level, "info");
  EXPECT_TRUE(app.Console);
  EXPECT_FALSE(app.Caller);
  for (const auto* r : {&app.Rotation, &c.Event.Logging.Request.Rotation, &c.Event.Logging.Metrics.Rotation}) {
    EXPECT_TRUE(r->Compress);
    EXPECT_EQ(r->MaxSizeMb, 25);
    EXPECT_EQ(r->MaxFiles, 10);
    EXPECT_EQ(r->MaxAgeDays, 365);
  }
  EXPECT_EQ(c.Event.Logging.Request.FilePath, "event-request.log");
  EXPECT_FALSE(c.Event.Logging.Request.Console);
  EXPECT_EQ(c.Event.Logging.Metrics.FilePath, "event-metrics.log");
  EXPECT_FALSE(c.Event.Logging.Metrics.Console);
}

TEST_F(ConfigTest, EnvironmentAndFileOverrideTheDefaults) {
  ScopedEnv env;
  env.Set("ZV_EVENT_PORT", "9061");
  auto h = Load(
      "shared:\n  node:\n    id: node-a\n  metrics:\n    enabled: true\n"
      "event:\n  port: 7000\n  tokenCache:\n    timeout: 1h30m\n  metrics:\n    exclude: [sys_load, sys_cpu]\n"
      "  logging:\n    request:\n      console: true\n    application:\n      packages:\n        startup:\n          level: debug\n");
  const Config c = h->Get();
  EXPECT_EQ(c.Event.Port, 9061) << "the environment wins over the file";
  EXPECT_EQ(c.Shared.Node.Id, "node-a");
  EXPECT_TRUE(c.Event.Metrics.Enabled) << "an event key falls back to the shared one";
  EXPECT_EQ(c.Event.TokenCache.Timeout, 90min);
  EXPECT_EQ(c.Event.Metrics.Exclude, (std::vector<std::string>{"sys_load", "sys_cpu"}));
  ASSERT_EQ(c.Event.Logging.Application.Packages.count("startup"), 1u);
  EXPECT_EQ(c.Event.Logging.Application.Packages.at("startup").Level, "debug");

  TempProductHome::Write(home_.Dir() + "/var/etc/.keep", "");
  const auto lc = LoggerConfigFor(c.Event.Logging, **commons::home::Create("event"));
  EXPECT_FALSE(lc.RequestLog.Console) << "the request log never goes to the console";
  EXPECT_EQ(lc.ServiceName, "zvev");
  EXPECT_EQ(lc.ServiceNameColor, "36;1m");
  EXPECT_EQ(lc.TrafficLog.FileName, "event-traffic.log");
  EXPECT_EQ(lc.PackageLevels.at("startup"), "debug");
}

TEST_F(ConfigTest, AValueThatDoesNotConvertFailsTheLoad) {
  TempProductHome::Write(home_.ConfigFile(), "event:\n  port: abc\n");
  auto h = LoadHolder(ctx_, home_.ConfigFile(), console_, 20ms);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().Text().find("port"), std::string::npos) << h.error().Text();
}

TEST_F(ConfigTest, LevelsReloadOtherKeysWaitForARestart) {
  auto h = Load("event:\n  port: 7000\n");
  std::atomic<int> calls{0};
  std::string seen_level;
  std::mutex mu;
  h->AddUpdateListener({"probe", [&](const zv::Context&, const Config& c) {
                          std::lock_guard<std::mutex> g(mu);
                          seen_level = c.Event.Logging.Application.Level;
                          ++calls;
                          return Ok();
                        }});
  h->AddUpdateListener({"failing", [](const zv::Context&, const Config&) { return Fail(Error("nope")); }});
  NewerWriter writer;
  writer.Write(home_.ConfigFile(), "event:\n  port: 7001\n  logging:\n    application:\n      level: debug\n");
  ASSERT_TRUE(Eventually([&] { return h->Get().Event.Logging.Application.Level == "debug"; }, 20s));
  EXPECT_EQ(h->Get().Event.Port, 7000) << "only the watched keys change";
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 1; }, 20s));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(seen_level, "debug");
  }
  EXPECT_TRUE(Eventually([&] { return console_->Has("error Failed running config update listener 'failing': nope"); }, 20s));
  EXPECT_TRUE(console_->Has("info Configuration update detected"));
  EXPECT_TRUE(console_->Has("debug Successfully ran config update listener 'probe'"));

  writer.Write(home_.ConfigFile(), "event:\n  port: 7001\n");
  EXPECT_TRUE(Eventually([&] { return h->Get().Event.Logging.Application.Level == "info"; }, 20s))
      << "a removed level falls back to its default";
}

}  // namespace
}  // namespace zv::event::config

namespace zv::event::config {
namespace {

TEST_F(ConfigTest, TheLoggerFactoryFollowsReloadedLevels) {
  auto h = Load("event:\n  logging:\n    application:\n      level: info\n");
  auto home = commons::home::Create("event");
  ASSERT_TRUE(home);
  auto factory = NewLoggerFactory(*h, **home, console_);
  auto app = factory->GetLogger("application");
  auto startup = factory->GetLogger("startup");
  EXPECT_FALSE(app->Enabled(commons::log::Level::kDebug));
  NewerWriter writer;
  writer.Write(home_.ConfigFile(),
               "event:\n  logging:\n    application:\n      level: info\n      packages:\n        startup:\n"
               "          level: debug\n");
  EXPECT_TRUE(Eventually([&] { return startup->Enabled(commons::log::Level::kDebug); }, 20s));
  EXPECT_FALSE(app->Enabled(commons::log::Level::kDebug)) << "only the named logger changes";
  EXPECT_TRUE(Eventually([&] { return console_->Has("debug Setting logger with parameters: "); }, 20s));
}

}  // namespace
}  // namespace zv::event::config
