#include "commons/metrics/collector.h"

#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/format/format.h"
#include "platform/testing/sync.h"

namespace zv::commons::metrics {
namespace {

using log::testing::RecordingLogger;

using namespace std::chrono;
using model::Metric;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A provider that returns what it is given, counting its calls.
class StubProvider final : public providers::MetricProvider {
 public:
  StubProvider(std::string name, std::vector<Metric> metrics, std::optional<zv::Error> err = std::nullopt,
               nanoseconds refresh = {})
      : name_(std::move(name)), metrics_(std::move(metrics)), err_(std::move(err)), refresh_(refresh) {}

  std::string Name() const override { return name_; }
  zv::Status Provide(const zv::Context&, std::vector<Metric>& out) override {
    ++calls;
    out.insert(out.end(), metrics_.begin(), metrics_.end());
    if (err_) return zv::Fail(*err_);
    return zv::Ok();
  }
  nanoseconds RefreshRateInterval() const override { return refresh_; }

  std::atomic<int> calls{0};

 private:
  std::string name_;
  std::vector<Metric> metrics_;
  std::optional<zv::Error> err_;
  nanoseconds refresh_;
};

// Reports only the count the collector hands over, so texts stay exact.
class CountOnlySelfMetrics final : public providers::MetricProvider {
 public:
  std::string Name() const override { return "app_self_metrics"; }
  zv::Status Provide(const zv::Context& ctx, std::vector<Metric>& out) override {
    if (const auto* n = ctx.Value(providers::kSelfMetricsCount)) {
      out.push_back(Metric{static_cast<double>(*n), {}, "", model::MetricTypeCount, "count of collected metrics"});
    }
    return zv::Ok();
  }
  nanoseconds RefreshRateInterval() const override { return {}; }
};

Metric M(double v, std::string name, int type, std::string desc, std::map<std::string, model::LabelValue> labels = {}) {
  return Metric{v, std::move(labels), std::move(name), static_cast<model::MetricType>(type), std::move(desc)};
}

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns =
      std::make_shared<std::atomic<std::int64_t>>(1600000000123456789);  // 2020-09-13T12:26:40.123456789Z
  Clock clock() const {
    return [ns = ns] { return system_clock::time_point(nanoseconds(ns->load())); };
  }
  void Advance(nanoseconds d) { *ns += d.count(); }
};

std::vector<std::shared_ptr<providers::MetricProvider>> GoldenProviders() {
  return {
      std::make_shared<StubProvider>("zeta", std::vector<Metric>{M(4, "count", 2, "number of things")}),
      std::make_shared<CountOnlySelfMetrics>(),
      std::make_shared<StubProvider>("alpha", std::vector<Metric>{}, zv::Error("disk \"sda\" on fire")),
      std::make_shared<StubProvider>(
          "mid", std::vector<Metric>{M(0.05, "", 3, ""), M(1e6, "big", 1, "big one", {{"b", std::int64_t{2}}, {"a", std::string("x")}}),
                                     M(1, "odd", 9, "")}),
  };
}

TEST(CollectorTest, FullTextGolden) {
  FakeClock clock;
  auto c = NewCollector(GoldenProviders(), {}, clock.clock());
  EXPECT_EQ(c->OpenMetricsCollect(zv::Context::Background()),
            "alpha{error=\"disk \\\"sda\\\" on fire\"} 0 1600000000123\n"
            "# HELP app_self_metrics_total Count of collected metrics\n"
            "# TYPE app_self_metrics_total gauge\n"
            "app_self_metrics_total 5 1600000000123\n"
            "# TYPE mid_ratio gauge\n"
            "mid_ratio 0.05 1600000000123\n"
            "# HELP mid_big_bytes Big one\n"
            "# TYPE mid_big_bytes gauge\n"
            "mid_big_bytes{a=\"x\",b=\"2\"} 1e+06 1600000000123\n"
            "mid_odd 1 1600000000123\n"
            "# HELP zeta_count_total Number of things\n"
            "# TYPE zeta_count_total gauge\n"
            "zeta_count_total 4 1600000000123\n");
}

TEST(CollectorTest, CachedResultsCarryTheirUpdateTime) {
  FakeClock clock;
  auto cached = std::make_shared<StubProvider>("cached", std::vector<Metric>{M(7, "x", 1, "")}, std::nullopt, minutes(1));
  auto fresh = std::make_shared<StubProvider>("fresh", std::vector<Metric>{M(1, "", 0, "")});
  auto c = NewCollector({cached, fresh}, {}, clock.clock());
  const auto bg = zv::Context::Background();

  EXPECT_EQ(c->OpenMetricsCollect(bg),
            "# TYPE cached_x_bytes gauge\ncached_x_bytes 7 1600000000123\nfresh 1 1600000000123\n");
  clock.Advance(seconds(10));
  EXPECT_EQ(c->OpenMetricsCollect(bg),
            "# UPDATED cached_x_bytes 1600000000123\n# TYPE cached_x_bytes gauge\n"
            "cached_x_bytes 7 1600000010123\nfresh 1 1600000010123\n");
  EXPECT_EQ(cached->calls.load(), 1);
  EXPECT_EQ(fresh->calls.load(), 2);

  clock.Advance(minutes(1));
  EXPECT_EQ(c->OpenMetricsCollect(bg),
            "# TYPE cached_x_bytes gauge\ncached_x_bytes 7 1600000070123\nfresh 1 1600000070123\n");
  EXPECT_EQ(cached->calls.load(), 2);
}

TEST(CollectorTest, ErrorEntryComesBeforeMetricsReturnedWithIt) {
  FakeClock clock;
  auto c = NewCollector(
      {std::make_shared<StubProvider>("p", std::vector<Metric>{M(3, "a", 0, "")}, zv::Error("partial")),
       std::make_shared<StubProvider>("quiet", std::vector<Metric>{}), std::make_shared<CountOnlySelfMetrics>()},
      {}, clock.clock());
  EXPECT_EQ(c->OpenMetricsCollect(zv::Context::Background()),
            "# HELP app_self_metrics_total Count of collected metrics\n# TYPE app_self_metrics_total gauge\n"
            "app_self_metrics_total 2 1600000000123\n"
            "p{error=\"partial\"} 0 1600000000123\np_a 3 1600000000123\n");
}

// Throws from Provide: as a worker provider and as the self-metrics one.
class ThrowingProvider final : public providers::MetricProvider {
 public:
  explicit ThrowingProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  zv::Status Provide(const zv::Context&, std::vector<Metric>& out) override {
    out.push_back(M(1, "half", 0, ""));
    throw std::runtime_error("boom");
  }
  nanoseconds RefreshRateInterval() const override { return {}; }

 private:
  std::string name_;
};

TEST(CollectorTest, ThrowingProviderIsItsOwnErrorEntryAndLaterRequestsGoOn) {
  FakeClock clock;
  auto ok = std::make_shared<StubProvider>("ok", std::vector<Metric>{M(2, "", 0, "")});
  for (const std::string name : {"broken", "app_self_metrics"}) {
    SCOPED_TRACE(name);
    auto c = NewCollector({ok, std::make_shared<ThrowingProvider>(name)}, {}, clock.clock());
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(c->OpenMetricsCollect(zv::Context::Background()),
                name + "{error=\"provider failed: boom\"} 0 1600000000123\nok 2 1600000000123\n");
    }
  }
  // Requests that overlap still end after a throw.
  auto c = NewCollector({ok, std::make_shared<ThrowingProvider>("app_self_metrics")}, {}, clock.clock());
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (!c->OpenMetricsCollect(zv::Context::Background()).empty()) ++answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 8);
}

TEST(CollectorTest, DisabledNamesMatchExactly) {
  FakeClock clock;
  auto c = NewCollector(GoldenProviders(), {"zeta", "MID", "nothing", "app_self_metrics"}, clock.clock());
  const std::string text = c->OpenMetricsCollect(zv::Context::Background());
  EXPECT_THAT(text, Not(HasSubstr("zeta")));
  EXPECT_THAT(text, Not(HasSubstr("app_self_metrics")));
  EXPECT_THAT(text, HasSubstr("mid_ratio"));

  auto none = NewCollector(GoldenProviders(), {"zeta", "mid", "alpha", "app_self_metrics"}, clock.clock());
  EXPECT_EQ(none->OpenMetricsCollect(zv::Context::Background()), "");
}

TEST(CollectorTest, LogWorkerLogsTheShortTextVerbatimUntilCancelled) {
  FakeClock clock;
  auto providers = GoldenProviders();
  providers.push_back(std::make_shared<StubProvider>("pct", std::vector<Metric>{}, zv::Error("100% %d broken")));
  auto c = NewCollector(providers, {}, clock.clock());
  auto logger = std::make_shared<RecordingLogger>();
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  std::thread worker([&, ctx = ctx] { c->LogWorker(ctx, logger, milliseconds(5)); });
  platform::testing::Eventually([&] { return logger->Lines().size() >= 3; }, seconds(10));
  cancel();
  worker.join();

  const auto lines = logger->Lines();
  ASSERT_GE(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line,
              "alpha{error=\"disk \\\"sda\\\" on fire\"} 0 1600000000123\n"
              "app_self_metrics_total 6 1600000000123\n"
              "mid_ratio 0.05 1600000000123\n"
              "mid_big_bytes{a=\"x\",b=\"2\"} 1e+06 1600000000123\n"
              "mid_odd 1 1600000000123\n"
              "pct{error=\"100% %d broken\"} 0 1600000000123\n"
              "zeta_count_total 4 1600000000123\n");
  }
  for (auto level : logger->Levels()) EXPECT_EQ(level, log::Level::kInfo);
}

TEST(CollectorTest, LogWorkerWithNothingToDoReturnsSilently) {
  auto logger = std::make_shared<RecordingLogger>();
  NewCollector({}, {})->LogWorker(zv::Context::Background(), logger, milliseconds(1));
  NewCollector(GoldenProviders(), {"zeta", "mid", "alpha", "app_self_metrics"})
      ->LogWorker(zv::Context::Background(), logger, milliseconds(1));
  NewCollector(GoldenProviders(), {})->LogWorker(zv::Context::Background(), logger, nanoseconds(0));
  EXPECT_THAT(logger->Lines(), ::testing::IsEmpty());
}

// Blocks its first call until released; later calls return at once. Each
// call reports its number.
class GateProvider final : public providers::MetricProvider {
 public:
  std::string Name() const override { return "gate"; }
  zv::Status Provide(const zv::Context&, std::vector<Metric>& out) override {
    const int n = ++calls;
    if (n == 1) {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    out.push_back(M(n, "", 0, ""));
    return zv::Ok();
  }
  nanoseconds RefreshRateInterval() const override { return {}; }

  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};

double GateValue(const std::string& text) {
  std::smatch m;
  const std::regex re("gate ([0-9]+) ");
  return std::regex_search(text, m, re) ? std::stod(m[1]) : -1;
}

TEST(CollectorTest, ConcurrentRequestsGetResultsCollectedAfterTheyArrived) {
  auto gate = std::make_shared<GateProvider>();
  auto c = NewCollector({gate}, {});
  const auto bg = zv::Context::Background();

  std::string first;
  std::thread t1([&] { first = c->OpenMetricsCollect(bg); });
  {
    std::unique_lock<std::mutex> lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->entered; });
  }
  std::vector<std::string> later(6);
  std::vector<std::thread> others;
  for (auto& text : later) others.emplace_back([&] { text = c->OpenMetricsCollect(bg); });
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  t1.join();
  for (auto& t : others) t.join();

  EXPECT_EQ(GateValue(first), 1);
  for (const auto& text : later) EXPECT_GE(GateValue(text), 2) << text;
}

std::vector<std::string> Grep(const std::string& text, const std::string& re) {
  std::vector<std::string> out;
  const std::regex r(re);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (std::regex_search(line, r)) out.push_back(line);
  }
  return out;
}

TEST(CollectorTest, PredefinedProvidersGivePlausibleText) {
  const auto dir = std::filesystem::temp_directory_path().string();
  auto c = NewCollector(providers::PredefinedProviders(dir), {});
  const std::string text = c->OpenMetricsCollect(zv::Context::Background());

  // Providers in byte order of their names.
  std::vector<std::string> order;
  for (const auto& line : Grep(text, "^[a-z]")) {
    for (const char* p : {"app_disk", "app_io_counters", "app_self_metrics", "rt_memstats", "sys_cpu", "sys_load",
                          "sys_memory"}) {
      if (line.starts_with(std::string(p) + "_") && (order.empty() || order.back() != p)) order.push_back(p);
    }
  }
  EXPECT_THAT(order, ElementsAre("app_disk", "app_io_counters", "app_self_metrics", "rt_memstats", "sys_cpu",
                                 "sys_load", "sys_memory"));
  EXPECT_THAT(Grep(text, "^app_self_metrics_total "), ElementsAre(::testing::StartsWith("app_self_metrics_total 16 ")));
  EXPECT_EQ(Grep(text, "^app_self_metrics_calc_seconds [0-9.e+-]+ [0-9]+$").size(), 1u);
  EXPECT_THAT(Grep(text, "sys_load"),
              ElementsAre("# HELP sys_load_1 Host load average in the last minute", ::testing::StartsWith("sys_load_1 "),
                          "# HELP sys_load_5 Host load average in the last 5 minutes",
                          ::testing::StartsWith("sys_load_5 "),
                          "# HELP sys_load_15 Host load average in the last 15 minutes",
                          ::testing::StartsWith("sys_load_15 ")));
  const auto cpu = Grep(text, "sys_cpu");
  ASSERT_THAT(cpu, ElementsAre("# TYPE sys_cpu_ratio gauge", ::testing::StartsWith("sys_cpu_ratio ")));
  const double ratio = std::stod(cpu[1].substr(std::string("sys_cpu_ratio ").size()));
  EXPECT_GE(ratio, 0.0);
  EXPECT_LE(ratio, 1.0);
  EXPECT_THAT(text, Not(HasSubstr("# UPDATED")));
  EXPECT_THAT(text, Not(HasSubstr("error=")));

  // One timestamp for every value line.
  std::set<std::string> stamps;
  for (const auto& line : Grep(text, "^[a-z]")) stamps.insert(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(stamps.size(), 1u);
}

}  // namespace
}  // namespace zv::commons::metrics
