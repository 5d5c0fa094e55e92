#include "router/utils/jobutil/jobutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/testing/sync.h"

namespace zv::router::utils::jobutil {
namespace {

using platform::testing::Eventually;

using namespace std::chrono_literals;

// Collects the trace lines of a job.
class LinesLogger : public commons::log::Logger {
 public:
  bool Enabled(commons::log::Level) const override { return true; }
  void Log(commons::log::Level, const zv::Context&, const commons::log::FormatText& f, zv::format::Args a) override {
    std::lock_guard lock(mu);
    lines.push_back(zv::format::Vsprintf(f.text, a));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

const zv::ContextKey<std::string> kJobName{"job-name"};

ContextFactory NamingFactory() {
  return [](const zv::Context& c, const std::string& n) { return c.WithValue(kJobName, n); };
}

TEST(DoSyncedOnInterval, EndedContextRunsNothingAndStopsOnce) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  cancel();
  auto logger = std::make_shared<LinesLogger>();
  std::atomic<int> runs{0}, stops{0};
  std::string stop_name;
  DoSyncedOnInterval(ctx, logger, "Heartbeats", 1h, 100ms, NamingFactory(), [&](const zv::Context&) { ++runs; },
                     [&](const zv::Context& c) {
                       stop_name = *c.Value(kJobName);
                       EXPECT_TRUE(c.Done());
                       ++stops;
                     });
  ASSERT_TRUE(Eventually([&] { return logger->Lines().size() == 2; }));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(stop_name, "Heartbeats-callback");
  EXPECT_THAT(logger->Lines(), testing::ElementsAre("DoSyncedOnInterval [Heartbeats] - received a quit signal, stopping (1)",
                                                    "DoSyncedOnInterval [Heartbeats] - Done (1)"));
}

TEST(DoSyncedOnInterval, CancelDuringPauseEndsWithFirstStopPath) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  auto logger = std::make_shared<LinesLogger>();
  std::atomic<int> runs{0}, stops{0};
  DoSyncedOnInterval(ctx, logger, "Topology Refresh", 1h, 100ms, NamingFactory(),
                     [&](const zv::Context& c) {
                       EXPECT_EQ(*c.Value(kJobName), "Topology Refresh");
                       ++runs;
                     },
                     [&](const zv::Context&) { ++stops; });
  ASSERT_TRUE(Eventually([&] {
    auto lines = logger->Lines();
    return !lines.empty() && lines.back().find("waiting") != std::string::npos;
  }));
  cancel();
  ASSERT_TRUE(Eventually([&] { return stops == 1; }));
  ASSERT_TRUE(Eventually([&] { return logger->Lines().back().find("Done") != std::string::npos; }));
  const auto lines = logger->Lines();
  EXPECT_EQ(runs, 1);
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith("DoSyncedOnInterval [Topology Refresh] - waiting canceled after ")));
  EXPECT_EQ(lines.back(), "DoSyncedOnInterval [Topology Refresh] - Done (1)");
}

TEST(DoSyncedOnInterval, CancelDuringRunEndsAfterIt) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  auto logger = std::make_shared<LinesLogger>();
  std::atomic<int> runs{0}, stops{0};
  DoSyncedOnInterval(ctx, logger, "J", 0ns, -5s, NamingFactory(),
                     [&, cancel = cancel](const zv::Context&) {
                       if (++runs == 3) cancel();
                     },
                     [&](const zv::Context&) { ++stops; });
  ASSERT_TRUE(Eventually([&] { return stops == 1; }));
  ASSERT_TRUE(Eventually([&] { return logger->Lines().back() == "DoSyncedOnInterval [J] - Done (2)"; }));
  EXPECT_EQ(runs, 3);
  // A negative minimum wait counts as none.
  EXPECT_THAT(logger->Lines(), testing::Contains("DoSyncedOnInterval [J] - waiting 0s"));
}

}  // namespace
}  // namespace zv::router::utils::jobutil
