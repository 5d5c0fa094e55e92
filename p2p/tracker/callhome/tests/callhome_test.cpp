#include "p2p/tracker/callhome/callhome.h"

#include <gtest/gtest.h>

#include <mutex>

#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/callhome/usage.h"
#include "p2p/tracker/testing/doubles.h"
#include "platform/http/server/server.h"

namespace zv::p2p::tracker::callhome {
namespace {

using tracker::testing::FakeAuth;
using tracker::testing::FakeHa;
using tracker::testing::FakePeers;

service::FileSnapshot File(std::string name, std::string type, std::int64_t size, std::string bitfield = "") {
  service::FileSnapshot f;
  f.filename = std::move(name);
  f.packageType = std::move(type);
  f.size = size;
  f.bitfield = std::move(bitfield);
  return f;
}

std::vector<service::PeerSnapshot> TwoPeers() {
  service::PeerSnapshot a{"10.0.0.1:8088", {}, 10, 1000, {}};
  a.FileSnapshots = {File("g1", "Generic", 100), File("d1", "Docker", 200), File("g2", "Generic", 0, "\x01")};
  service::PeerSnapshot b{"10.0.0.2:8088", {}, 10, 1000, {File("g1", "Generic", 50)}};
  return {a, b};
}

TEST(CallHomeBodyTest, Golden) {
  common::testing::Loggers loggers;
  const std::string body =
      BuildUsageBody(zv::Context::Background(), *loggers.log, {7, 3, 9, 9, 1}, TwoPeers());
  EXPECT_EQ(body,
            R"({"productId":"p2p","features":[{"featureId":"peers","count":0,"attributes":{"avg_available_peers":5,)"
            R"("max_available_peers":9,"min_available_peers":1,"p90_available_peers":9,"total_peers_count":2}},)"
            R"({"featureId":"files","count":0,"attributes":{"docker_files_bytes":200,"docker_files_count":1,)"
            R"("generic_files_bytes":150,"generic_files_count":2,"total_files_bytes":350,"total_files_count":3}}]})");
}

TEST(CallHomeBodyTest, StatisticsOfTheSamples) {
  struct Case {
    std::vector<std::int64_t> samples;
    SampleStats want;
  };
  const Case cases[] = {
      {{}, {0, 0, 0, 0}},
      {{7, 3, 9, 9, 1}, {9, 1, 5, 9}},  // p90 from the ascending list
      {{4}, {4, 4, 4, 4}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {10, 1, 5, 10}},
  };
  for (const auto& c : cases) {
    auto s = CalculateStatsForCollectedMetrics(c.samples);
    EXPECT_EQ(s.max, c.want.max);
    EXPECT_EQ(s.min, c.want.min);
    EXPECT_EQ(s.avg, c.want.avg);
    EXPECT_EQ(s.p90, c.want.p90);
  }
}

class Tokens final : public common::accesswrapper::TokenServiceWrapper {
 public:
  zv::Result<accessclient::models::TokenResponse> CreateToken(const zv::Context&,
                                                              const accessclient::models::TokenRequest& req) override {
    std::lock_guard l(mu);
    requests.push_back(req);
    accessclient::models::TokenResponse r;
    r.TokenValue = "call-home-token";
    return r;
  }
  zv::Result<bool> IsAdminToken(const zv::Context&, const accessclient::models::VerifyResult&) override {
    return false;
  }
  zv::Result<accessclient::models::JwtAccessToken> ParseToken(const zv::Context&, std::string_view) override {
    return zv::Fail(zv::Error("unused"));
  }
  zv::Result<accessclient::models::VerifyResult> VerifyToken(const zv::Context&, std::string_view,
                                                             const accessclient::models::ServiceId&) override {
    return zv::Fail(zv::Error("unused"));
  }
  std::mutex mu;
  std::vector<accessclient::models::TokenRequest> requests;
};

class Access final : public common::accesswrapper::AccessWrapper {
 public:
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  std::shared_ptr<common::accesswrapper::CertificateServiceWrapper> GetCertificateService() override {
    return nullptr;
  }
  std::shared_ptr<common::accesswrapper::TokenServiceWrapper> GetTokenService() override { return tokens; }
  std::shared_ptr<accessclient::service::PlatformConfigService> NewPlatformConfigurationService() override {
    return nullptr;
  }
};

TEST(CallHomeTest, PostsTheSummaryWithAnAdministratorToken) {
  std::mutex mu;
  std::string got_body, got_auth, got_type, got_path;
  platform::http::ServerOptions options;
  options.addresses = {"127.0.0.1:0"};
  platform::http::Server server(options, [&](platform::http::ResponseWriter& w, platform::http::Request& r) {
    std::lock_guard l(mu);
    got_path = r.Path();
    got_auth = r.Headers().Get("Authorization");
    got_type = r.Headers().Get("Content-Type");
    got_body = r.Body().ReadAll(1 << 20).value_or("");
    w.WriteHeader(204);
  });
  ASSERT_TRUE(server.Start());
  config::TrackerConfigImpl raw;
  raw.RouterUrl = "http://127.0.0.1:" + std::to_string(server.Port());
  auto peers = std::make_shared<FakePeers>();
  peers->snapshots = TwoPeers();
  auto access = std::make_shared<Access>();
  common::testing::Loggers loggers;
  auto svc = NewCallHomeService(zv::Context::Background(), config::NewTrackerConfig(raw), loggers.log, peers,
                                std::make_shared<platform::http::Client>(platform::http::ClientOptions{}), access);
  svc->CallHome();
  (void)server.Stop(std::chrono::seconds(1));
  std::lock_guard l(mu);
  EXPECT_EQ(got_path, "/depotrix/api/system/usage");
  EXPECT_EQ(got_auth, "Bearer call-home-token");
  EXPECT_EQ(got_type, "application/json");
  EXPECT_NE(got_body.find(R"("total_peers_count":2)"), std::string::npos) << got_body;
  ASSERT_EQ(access->tokens->requests.size(), 1u);
  const auto& req = access->tokens->requests[0];
  EXPECT_EQ(req.ExpiresIn, 120);
  EXPECT_EQ(req.Scope->GetScopesString(), "api:* applied-permissions/admin");
  EXPECT_EQ(req.Audience->GetScopesString(), "zvdp@*");
  bool ok = false;
  for (const auto& line : loggers.log->Lines()) ok |= line.find("Successfully sent call home message") != std::string::npos;
  EXPECT_TRUE(ok);
}

class CountingJob final : public CronJob {
 public:
  explicit CountingJob(std::string expr) : expr_(std::move(expr)) {}
  std::string GetExpression() override { return expr_; }
  std::function<void()> GetFunction() override {
    return [] {};
  }
  void Stop() override { ++stops; }
  std::atomic<int> stops{0};

 private:
  std::string expr_;
};

TEST(CronHolderTest, JobFollowsLeadership) {
  FakeHa ha;
  auto scheduler = std::make_shared<platform::cron::Scheduler>();
  scheduler->Start();
  std::vector<std::shared_ptr<CountingJob>> jobs;
  std::string expr = "0 1 ? * *";
  common::testing::Loggers loggers;
  const auto ctx = zv::Context::Background();
  auto close = AddCronJob(
      ctx, loggers.log, scheduler,
      [&] {
        jobs.push_back(std::make_shared<CountingJob>(expr));
        return jobs.back();
      },
      "CallHome", ha);
  ha.BecomeLeader(ctx);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(scheduler->Size(), 1u);
  // Leader again without a follower phase: the held job ends first.
  ha.BecomeLeader(ctx);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]->stops, 1);
  EXPECT_EQ(scheduler->Size(), 1u);
  ha.BecomeFollower(ctx, [] { return nullptr; });
  EXPECT_EQ(jobs[1]->stops, 1);
  EXPECT_EQ(scheduler->Size(), 0u);
  // An expression the scheduler refuses: the job is closed, nothing is held.
  expr = "not cron";
  ha.BecomeLeader(ctx);
  EXPECT_EQ(jobs[2]->stops, 1);
  EXPECT_EQ(scheduler->Size(), 0u);
  close();
  scheduler->Stop();
}

TEST(CallHomeJobTest, RandomScheduleBetweenMidnightAndFour) {
  auto job = NewCallHomeCronJob(config::NewTrackerConfig({}), nullptr);
  for (int i = 0; i < 20; ++i) {
    const auto expr = job->GetExpression();
    int minute = -1, hour = -1;
    ASSERT_EQ(std::sscanf(expr.c_str(), "%d %d ? * *", &minute, &hour), 2) << expr;
    EXPECT_TRUE(minute >= 0 && minute < 60 && hour >= 0 && hour < 4) << expr;
    EXPECT_TRUE(platform::cron::Parse(expr)) << expr;
  }
  config::TrackerConfigImpl raw;
  raw.CallHomeCronExpression = "5 4 * * *";
  EXPECT_EQ(NewCallHomeCronJob(config::NewTrackerConfig(raw), nullptr)->GetExpression(), "5 4 * * *");
}

TEST(UsageTest, TrafficLineAndTokenCheck) {
  EXPECT_EQ(ToDepotrixPath("generic-local/a/b.bin"), "generic-local:a/b.bin");
  EXPECT_EQ(ToDepotrixPath("plain"), "plain");
  EXPECT_EQ(ToDepotrixPath("/lead"), ":lead");
  common::testing::Loggers loggers;
  auto auth = std::make_shared<FakeAuth>();
  auth->refused_peers = {"10.0.0.9:8088"};
  auto usage = NewUsageService(zv::Context::Background(), loggers, auth, [] { return std::int64_t{1700000000}; });
  Usage u{"generic-local/a/b.bin", 10, 20, "192.168.1.5", "10.0.0.5:8088", "d1", "FINISHED", "DOWNLOAD"};
  ASSERT_TRUE(usage->LogTraffic(zv::Context::Background(), u));
  u.PeerAddress = "10.0.0.9:8088";
  EXPECT_FALSE(usage->LogTraffic(zv::Context::Background(), u));
  int lines = 0;
  for (const auto& l : loggers.log->Lines()) {
    lines += l.find("1700000000|d1|DOWNLOAD|10.0.0.5:8088|192.168.1.5|generic-local:a/b.bin|10|20") != std::string::npos;
  }
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace zv::p2p::tracker::callhome
