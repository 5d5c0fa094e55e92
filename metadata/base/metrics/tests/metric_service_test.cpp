// The metric service over providers of our own: the switch read at each
// call, the exclusion list, and the log task that Close stops.
#include "metadata/base/metrics/metric_service.h"

#include <gtest/gtest.h>

#include "metadata/base/db/testing/fake_bearers.h"
#include "platform/testing/sync.h"

namespace zv::metadata::base::metrics {
namespace {

using namespace std::chrono_literals;
namespace providers = commons::metrics::providers;

class OneValue final : public providers::MetricProvider {
 public:
  explicit OneValue(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  zv::Status Provide(const zv::Context&, std::vector<commons::metrics::model::Metric>& out) override {
    commons::metrics::model::Metric m;
    m.Name = name_;
    m.Description = "a test value";
    m.Type = commons::metrics::model::MetricTypeCount;  // printed as <name>_total
    m.Value = 1;
    out.push_back(m);
    return Ok();
  }
  std::chrono::nanoseconds RefreshRateInterval() const override { return {}; }

 private:
  std::string name_;
};

struct Env {
  explicit Env(model::Config c) {
    AppContainer::Bearers b;
    b.logger = loggers;
    b.config = config = std::make_shared<base::db::testing::FixedConfigBearer>(c, "");
    container = std::make_shared<AppContainer>(zv::Context::Background(), b);
  }
  std::shared_ptr<base::db::testing::RecordingLoggerBearer> loggers =
      std::make_shared<base::db::testing::RecordingLoggerBearer>();
  std::shared_ptr<base::db::testing::FixedConfigBearer> config;
  std::shared_ptr<AppContainer> container;
};

Providers Two() { return {std::make_shared<OneValue>("alpha"), std::make_shared<OneValue>("beta")}; }

TEST(MetricServiceTest, TextFollowsTheSwitchAndTheExclusions) {
  model::Config c;
  c.Metrics.Enabled = false;
  Env off(c);
  auto service = NewMetricService(*off.container, Two());
  EXPECT_EQ(service->OpenMetricsCollect(zv::Context::Background()), "");

  c.Metrics.Enabled = true;
  c.Metrics.Exclude = {"beta"};
  Env on(c);
  service = NewMetricService(*on.container, Two());
  const std::string text = service->OpenMetricsCollect(zv::Context::Background());
  EXPECT_NE(text.find("alpha_total"), std::string::npos) << text;
  EXPECT_EQ(text.find("beta_total"), std::string::npos) << text;
  EXPECT_TRUE(service->Close().has_value());
}

TEST(MetricServiceTest, TheLogRunsWhileEnabledWithAFileAndStopsOnClose) {
  model::Config c;
  c.Metrics.Enabled = true;
  c.Metrics.Interval = 10ms;
  c.Logging.Metrics.FilePath = "metadata-metrics.log";
  Env env(c);
  auto service = NewMetricService(*env.container, Two());
  ASSERT_TRUE(platform::testing::Eventually([&] { return env.loggers->logger->Has("alpha_total"); }));
  // Close joins the log task: no line comes after it.
  EXPECT_TRUE(service->Close().has_value());
  const auto lines = env.loggers->logger->Lines().size();
  EXPECT_TRUE(service->Close().has_value());
  EXPECT_EQ(env.loggers->logger->Lines().size(), lines);

  // Every provider excluded: nothing to write.
  c.Metrics.Exclude = {"alpha", "beta"};
  Env none(c);
  auto quiet = NewMetricService(*none.container, Two());
  EXPECT_TRUE(quiet->Close().has_value());
  EXPECT_FALSE(none.loggers->logger->Has("_total"));
}

}  // namespace
}  // namespace zv::metadata::base::metrics
