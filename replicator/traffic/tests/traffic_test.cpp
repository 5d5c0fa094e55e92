#include "replicator/traffic/traffic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commons/home/home.h"
#include "commons/log/testing/recording_logger.h"
#include "commons/sysconfig/testing/product_home.h"
#include "platform/testing/sync.h"
#include "replicator/log/testing/capture.h"

namespace zv::replicator::traffic {
namespace {

using zv::commons::log::testing::RecordingLogger;
using zv::platform::testing::Eventually;

// 2020-08-30T14:35:46Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1598798146));

TEST(TrafficLineTest, Fields) {
  struct Case {
    TrafficAction action;
    std::string peer;
    std::string path;
    std::int64_t bytes;
    std::string want;
  };
  const Case cases[] = {
      {kUpload, "10.0.0.7", "repo/dir/file.bin", 1048576, "20200830143546||UPLOAD|10.0.0.7|repo:dir/file.bin|1048576"},
      {kDownload, "", "plain", 0, "20200830143546||DOWNLOAD|unknown|plain|0"},
      {kUpload, "::1", "/lead", -5, "20200830143546||UPLOAD|::1|:lead|-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrafficLine(kNow, c.action, c.peer, c.path, c.bytes), c.want);
}

class TrafficTest : public ::testing::Test {
 protected:
  std::unique_ptr<TrafficAccounting> Make(std::size_t capacity = 100) {
    TrafficOptions o;
    o.capacity = capacity;
    o.manual_ticks = true;
    o.clock = [] { return kNow; };
    return std::make_unique<TrafficAccounting>(lines_, o);
  }
  static TrafficEvent Event(TrafficAction action, std::string peer, std::string path, std::int64_t bytes) {
    return TrafficEvent{zv::Context::Background(), std::move(action), std::move(peer), std::move(path), bytes};
  }
  std::vector<std::string> Sorted() const {
    auto l = lines_->Lines();
    std::sort(l.begin(), l.end());
    return l;
  }

  log::testing::ScopedCapture log_;
  std::shared_ptr<RecordingLogger> lines_ = std::make_shared<RecordingLogger>();
};

TEST_F(TrafficTest, EventsOfOneKeyWithinAnIntervalBecomeOneLine) {
  auto t = Make();
  t->Start();
  t->Offer(Event(kUpload, "10.0.0.7", "repo/a.bin", 100));
  t->Offer(Event(kUpload, "10.0.0.7", "repo/a.bin", 200));
  t->Offer(Event(kUpload, "10.0.0.8", "repo/a.bin", 1));
  t->Offer(Event(kDownload, "10.0.0.7", "repo/a.bin", 2));
  ASSERT_TRUE(Eventually([&] { return t->Queued() == 0; }));
  t->Tick();
  ASSERT_TRUE(Eventually([&] { return lines_->Lines().size() == 3; }));
  EXPECT_EQ(Sorted(), (std::vector<std::string>{"20200830143546||DOWNLOAD|10.0.0.7|repo:a.bin|2",
                                                "20200830143546||UPLOAD|10.0.0.7|repo:a.bin|300",
                                                "20200830143546||UPLOAD|10.0.0.8|repo:a.bin|1"}));
  t->Stop();
  EXPECT_EQ(lines_->Lines().size(), 3u);  // nothing left for the stop
}

TEST_F(TrafficTest, ATickBetweenEventsGivesTwoFlushes) {
  auto t = Make();
  t->Start();
  t->Offer(Event(kUpload, "p", "r/x", 100));
  ASSERT_TRUE(Eventually([&] { return t->Queued() == 0; }));
  t->Tick();
  ASSERT_TRUE(Eventually([&] { return lines_->Lines().size() == 1; }));
  t->Offer(Event(kUpload, "p", "r/x", 200));
  ASSERT_TRUE(Eventually([&] { return t->Queued() == 0; }));
  t->Tick();
  ASSERT_TRUE(Eventually([&] { return lines_->Lines().size() == 2; }));
  EXPECT_EQ(lines_->Lines(), (std::vector<std::string>{"20200830143546||UPLOAD|p|r:x|100",
                                                       "20200830143546||UPLOAD|p|r:x|200"}));
  t->Stop();
}

TEST_F(TrafficTest, TheStopWritesWhatIsQueuedAndLaterEventsAreDropped) {
  auto t = Make(2);
  // Not listening yet: two events fill the queue and a third producer waits.
  t->Offer(Event(kUpload, "p", "r/x", 1));
  t->Offer(Event(kUpload, "p", "r/x", 2));
  std::thread producer([&] { t->Offer(Event(kDownload, "p", "r/y", 3)); });
  t->Start();
  producer.join();
  t->Stop();
  EXPECT_EQ(Sorted(), (std::vector<std::string>{"20200830143546||DOWNLOAD|p|r:y|3", "20200830143546||UPLOAD|p|r:x|3"}));
  t->Offer(Event(kUpload, "p", "r/late", 9));
  EXPECT_EQ(lines_->Lines().size(), 2u);
  EXPECT_TRUE(log_->Has(log::Op::kWarn, "traffic event dropped"));
}

TEST_F(TrafficTest, TheConfiguredTickerFlushesOnItsOwn) {
  commons::sysconfig::testing::ScopedEnv env;
  env.Set("ZV_REPLICATOR_LOGGING_TRAFFIC_INTERVALSECS", "1");
  env.Set("ZV_REPLICATOR_LOGGING_TRAFFIC_MAXFILES", "4");
  auto holder = commons::sysconfig::Load("/nonexistent/system.yaml",
                                         {commons::sysconfig::WithDefaultValues(config::DefaultValues())});
  ASSERT_TRUE(holder.has_value());
  auto cfg = config::NewUnifiedReplicatorInternalConfig(*holder, "/etc-dir", "/data-dir");
  const LogConfig log_config = LogConfigFrom(*cfg);
  EXPECT_EQ(log_config.LogLevel, "info");
  EXPECT_EQ(log_config.MaxFileSizeMb, 25);
  EXPECT_EQ(log_config.MaxFiles, 4);
  EXPECT_TRUE(log_config.Compress);
  auto t = StartTrafficListener(*cfg, lines_);
  t->Offer(Event(kUpload, "p", "r/x", 7));
  EXPECT_TRUE(Eventually([&] { return lines_->Lines().size() == 1; }));
  t->Stop();
  ASSERT_EQ(lines_->Lines().size(), 1u);
  EXPECT_TRUE(lines_->Lines()[0].ends_with("||UPLOAD|p|r:x|7"));
}

TEST(TrafficLoggersTest, OnlyTheTrafficFileIsWrittenAndTheRequestAndMetricsFilesAreMade) {
  log::testing::ScopedCapture capture;
  commons::sysconfig::testing::TempProductHome product;
  auto home = commons::home::Create("replicator");
  ASSERT_TRUE(home.has_value());
  LogConfig cfg{"info", 0, 3, 0, true};
  auto config = NewLoggerConfig("replicator", "zvrp", **home, cfg);
  EXPECT_EQ(config.ServiceName, "zvrp");
  EXPECT_EQ(config.TrafficLog.FileName, "replicator-traffic.log");
  EXPECT_EQ(config.TrafficLog.MaxSizeMb, 25);
  EXPECT_EQ(config.TrafficLog.MaxFiles, 3);
  EXPECT_TRUE(config.TrafficLog.Compress);
  EXPECT_EQ(config.ApplicationLog.FileName, "replicator-service.log");
  EXPECT_FALSE(config.ApplicationLog.Compress);
  EXPECT_EQ(config.MetricsLog.MaxAgeDays, 7);

  commons::log::LoggerFactoryOptions opts;
  std::string console;
  opts.console = [&](std::string_view t) {
    console += t;
    return zv::Ok();
  };
  {
    auto loggers = InitLogger("replicator", "zvrp", **home, cfg, opts);
    ASSERT_NE(loggers.bearer, nullptr);
    loggers.traffic->Infofc(zv::Context::Background(), "%s", "20200830143546||UPLOAD|p|r:x|1");
  }
  std::ifstream in((*home)->LogDir() + "/replicator-traffic.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "20200830143546||UPLOAD|p|r:x|1\n");
  EXPECT_FALSE(std::filesystem::exists((*home)->LogDir() + "/replicator-service.log"));
  // The request and metrics files are made, and nothing is written to them.
  for (const char* name : {"/replicator-request.log", "/replicator-metrics.log"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file((*home)->LogDir() + name)) << name;
    EXPECT_EQ(std::filesystem::file_size((*home)->LogDir() + name), 0u) << name;
  }
  EXPECT_NE(console.find("20200830143546||UPLOAD|p|r:x|1"), std::string::npos);
}

}  // namespace
}  // namespace zv::replicator::traffic
