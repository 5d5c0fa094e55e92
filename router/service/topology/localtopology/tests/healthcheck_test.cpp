#include "router/service/topology/localtopology/healthcheck.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "platform/http/server/server.h"
#include "platform/testing/sync.h"
#include "router/service/topology/localtopology/testing/fakes.h"

namespace zv::router::service::topology::localtopology {
namespace {

namespace sr = ::zv::api::access::serviceregistry;
using testfakes::Service;

TEST(BuildHealthCheckUrl, DropsOneLeadingSlash) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/api/v1/ping", "http://localhost:8091/api/v1/ping"},
      {"api/v1/ping", "http://localhost:8091/api/v1/ping"},
      {"//api", "http://localhost:8091//api"},
      {"", "http://localhost:8091/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildHealthCheckUrl(*Service("zvmt@1", "n", {"/m"}, 8091, c.path)), c.want) << c.path;
  }
  // A service moved to an IPv6 host (the development host setting).
  auto v6 = Service("zvmt@1", "n", {"/m"}, 8091, "/ping");
  v6->SetHostName("fd00::7");
  EXPECT_EQ(buildHealthCheckUrl(*v6), "http://[fd00::7]:8091/ping");
}

// A health endpoint answering by path: 200, 204, 503, or never (until the
// probe gives up or the test ends).
class ProbeTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<platform::http::Server>(
        platform::http::ServerOptions{}, [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
          const auto path = r.Path();
          if (path == "/ok") return w.WriteHeader(200);
          if (path == "/nocontent") return w.WriteHeader(204);
          if (path == "/down") return w.WriteHeader(503);
          if (path == "/slow") {
            while (!r.Context().Done() && !release_.IsOpen()) release_.Wait(std::chrono::milliseconds(20));
            return w.WriteHeader(200);
          }
          w.WriteHeader(404);
        });
    ASSERT_TRUE(server_->Start());
    http_ = std::make_shared<testfakes::PlainHttp>();
  }
  void TearDown() override {
    release_.Open();
    (void)server_->Stop(std::chrono::seconds(2));
  }

  HealthCheckResult Probe(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto checker = NewHttpHealthChecker(http_, timeout);
    return checker->HealthCheck(zv::Context::Background(), *Service("zvmt@1", "n", {"/m"}, server_->Port(), path));
  }

  std::unique_ptr<platform::http::Server> server_;
  std::shared_ptr<testfakes::PlainHttp> http_;
  platform::testing::Gate release_;
};

TEST_F(ProbeTarget, OnlyStatus200IsHealthy) {
  const struct {
    const char* path;
    sr::ServiceState state;
    const char* error;
  } cases[] = {
      {"/ok", sr::HEALTHY, nullptr},
      {"ok", sr::HEALTHY, nullptr},
      {"/nocontent", sr::UNHEALTHY, "Unexpected response status code: 204"},
      {"/down", sr::UNHEALTHY, "Unexpected response status code: 503"},
  };
  for (const auto& c : cases) {
    auto got = Probe(c.path);
    EXPECT_EQ(got.State, c.state) << c.path;
    if (c.error) {
      ASSERT_TRUE(got.Error) << c.path;
      EXPECT_EQ(got.Error->Text(), c.error);
    } else {
      EXPECT_FALSE(got.Error) << c.path;
    }
  }
}

TEST_F(ProbeTarget, EndpointThatDoesNotAnswerInTimeIsUnhealthy) {
  auto got = Probe("/slow", std::chrono::milliseconds(200));
  EXPECT_EQ(got.State, sr::UNHEALTHY);
  EXPECT_TRUE(got.Error);
}

TEST(HttpHealthChecker, RefusedConnectionIsUnhealthy) {
  // Port 1 on loopback: nobody listens.
  auto checker = NewHttpHealthChecker(std::make_shared<testfakes::PlainHttp>(), std::chrono::seconds(2));
  auto got = checker->HealthCheck(zv::Context::Background(), *Service("zvmt@1", "n", {"/m"}, 1, "/ping"));
  EXPECT_EQ(got.State, sr::UNHEALTHY);
  EXPECT_TRUE(got.Error);
}

utils::configmodel::Config Thresholds(std::int64_t healthy, std::int64_t unhealthy) {
  utils::configmodel::Config c;
  c.Router.Topology.Local.HealthCheck.HealthyThreshold = healthy;
  c.Router.Topology.Local.HealthCheck.UnhealthyThreshold = unhealthy;
  return c;
}

// Each case feeds probe results in order and checks the stored state after each.
TEST(UpdateServiceState, FollowsTheThresholds) {
  constexpr auto H = sr::HEALTHY;
  constexpr auto U = sr::UNHEALTHY;
  const struct {
    const char* name;
    std::int64_t healthy_threshold, unhealthy_threshold;
    std::vector<sr::ServiceState> probes;
    std::vector<sr::ServiceState> want;
  } cases[] = {
      {"first probe is taken at once (healthy)", 2, 2, {H}, {H}},
      {"first probe is taken at once (unhealthy)", 2, 2, {U}, {U}},
      {"healthy turns unhealthy on the second failure", 2, 2, {H, U, U}, {H, H, U}},
      {"failures must be consecutive", 2, 2, {H, U, H, U, H}, {H, H, H, H, H}},
      {"unhealthy turns healthy on the second success", 2, 2, {U, H, H}, {U, U, H}},
      {"threshold 0 flips on the first disagreement", 2, 0, {H, U}, {H, U}},
      {"threshold 1 flips on the first disagreement", 1, 1, {H, U, H}, {H, U, H}},
      {"threshold 3", 3, 3, {U, H, H, H}, {U, U, U, H}},
  };
  for (const auto& c : cases) {
    auto s = Service("zvmt@1", "n");
    const auto cfg = Thresholds(c.healthy_threshold, c.unhealthy_threshold);
    for (std::size_t i = 0; i < c.probes.size(); ++i) {
      std::optional<zv::Error> err;
      if (c.probes[i] != H) err = zv::Error("Unexpected response status code: 500");
      updateServiceState(zv::Context::Background(), *s, c.probes[i], err, cfg);
      EXPECT_EQ(s->State(), c.want[i]) << c.name << " after probe " << i;
    }
  }
}

TEST(UpdateServiceState, CountsAndLastErrorOfASingleFailure) {
  auto s = Service("zvmt@1", "n");
  const auto cfg = Thresholds(2, 2);
  updateServiceState(zv::Context::Background(), *s, sr::HEALTHY, std::nullopt, cfg);
  updateServiceState(zv::Context::Background(), *s, sr::UNHEALTHY, zv::Error("boom"), cfg);
  EXPECT_EQ(s->State(), sr::HEALTHY);
  EXPECT_EQ(s->GetHealthCounter().UnhealthyCount(), 1);
  ASSERT_TRUE(s->GetHealthCounter().LastError());
  EXPECT_EQ(s->GetHealthCounter().LastError()->Text(), "boom");
  updateServiceState(zv::Context::Background(), *s, sr::HEALTHY, std::nullopt, cfg);
  EXPECT_FALSE(s->GetHealthCounter().LastError());
}

// Sets the service SHUTTING_DOWN while "probing" it, then answers `result`.
class UnregisteringChecker : public healthChecker {
 public:
  explicit UnregisteringChecker(dao::model::LocalServicePtr s, sr::ServiceState result)
      : service_(std::move(s)), result_(result) {}
  HealthCheckResult HealthCheck(const zv::Context&, const LocalService&) override {
    ++calls;
    service_->SetState(sr::SHUTTING_DOWN);
    return {result_, result_ == sr::HEALTHY ? std::nullopt : std::optional(zv::Error("x"))};
  }
  std::atomic<int> calls{0};

 private:
  dao::model::LocalServicePtr service_;
  sr::ServiceState result_;
};

TEST(CheckAndUpdate, ShuttingDownIsNeitherProbedNorOverwritten) {
  const auto cfg = Thresholds(1, 1);
  for (auto stored : {sr::SERVICE_STATE_UNSPECIFIED, sr::HEALTHY, sr::UNHEALTHY}) {
    for (auto result : {sr::HEALTHY, sr::UNHEALTHY}) {
      auto s = Service("zvmt@1", "n");
      s->SetState(stored);
      UnregisteringChecker checker(s, result);
      checkAndUpdateLocalServicesHealth(zv::Context::Background(), cfg, {{s->UniqueName(), s}}, checker);
      EXPECT_EQ(s->State(), sr::SHUTTING_DOWN) << stored << "/" << result;
      // Already SHUTTING_DOWN: the next pass does not probe it.
      checkAndUpdateLocalServicesHealth(zv::Context::Background(), cfg, {{s->UniqueName(), s}}, checker);
      EXPECT_EQ(checker.calls.load(), 1);
    }
  }
}

// Many services: every one is probed once, on a bounded set of threads.
class ThreadCountingChecker : public healthChecker {
 public:
  HealthCheckResult HealthCheck(const zv::Context&, const LocalService& s) override {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    probed.insert(s.UniqueName());
    return {sr::HEALTHY, std::nullopt};
  }
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::set<std::string> probed;
};

TEST(CheckAndUpdate, ManyServicesShareABoundedSetOfThreads) {
  const auto cfg = Thresholds(1, 1);
  dao::model::LocalServiceMap services;
  for (int i = 0; i < 100; ++i) {
    auto s = Service("zvmt@" + std::to_string(i), "n");
    services.emplace(s->UniqueName(), s);
  }
  ThreadCountingChecker checker;
  checkAndUpdateLocalServicesHealth(zv::Context::Background(), cfg, services, checker);
  EXPECT_EQ(checker.probed.size(), services.size());
  EXPECT_LE(checker.threads.size(), kMaxConcurrentProbes);
  for (const auto& [name, s] : services) EXPECT_EQ(s->State(), sr::HEALTHY) << name;
}

}  // namespace
}  // namespace zv::router::service::topology::localtopology
