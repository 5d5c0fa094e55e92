#include "p2p/tracker/selfpeer/selfpeer.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/testing/doubles.h"
#include "testing/process/process.h"

namespace zv::p2p::tracker::selfpeer {
namespace {

using namespace std::chrono_literals;

// The leader's side: records each report's tracker URL and token.
class Leader final : public pb::TrackerPeersResource::Service {
 public:
  grpc::Status ReportTrackerPeerAvailable(grpc::ServerContext* sc, const pb::ReportTrackerPeerAvailableRequest* r,
                                          pb::ReportTrackerPeerAvailableResponse*) override {
    std::string token;
    auto it = sc->client_metadata().find("system-auth");
    if (it != sc->client_metadata().end()) token.assign(it->second.data(), it->second.size());
    std::lock_guard l(mu);
    reports.push_back(r->tracker_url() + " " + token);
    return grpc::Status::OK;
  }
  std::vector<std::string> Reports() {
    std::lock_guard l(mu);
    return reports;
  }
  std::mutex mu;
  std::vector<std::string> reports;
};

class Tokens final : public service::JoinService {
 public:
  std::atomic<bool> fail{false};
  std::atomic<int> made{0};
  zv::Result<std::string> CreatePeerWorkToken(const zv::Context&, const std::string& url) override {
    if (fail) return zv::Fail(zv::Error("access service unreachable"));
    return "tok-" + std::to_string(++made) + "-" + url;
  }
  zv::Result<std::string> VerifyJoinRequest(const zv::Context&, const std::string&) override {
    return zv::Fail(zv::Error("unused"));
  }
};

class SelfPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&leader_);
    server_ = b.BuildAndStart();
    target_ = "127.0.0.1:" + std::to_string(port);
    config::TrackerConfigImpl raw;
    raw.SelfAddress = "127.0.0.2:8852";
    raw.ReportTrackerAvailablePeriod = 50ms;
    raw.RefreshPeerTokenPeriod = 120ms;
    svc_ = InitSelfPeerService(ctx_, loggers_, ha_, tokens_, config::NewTrackerConfig(raw), TrackerPeersClientFactory());
  }
  void TearDown() override {
    svc_->StopReporting();
    server_->Shutdown();
  }
  void Follow() {
    ha_->BecomeFollower(ctx_, [this] { return grpc::CreateChannel(target_, grpc::InsecureChannelCredentials()); });
  }
  int Logged(std::string_view text) {
    int n = 0;
    for (const auto& l : loggers_.log->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  zv::Context ctx_ = zv::Context::Background();
  common::testing::Loggers loggers_;
  std::shared_ptr<tracker::testing::FakeHa> ha_ = std::make_shared<tracker::testing::FakeHa>();
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
  Leader leader_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
  std::shared_ptr<SelfPeerService> svc_;
};

TEST_F(SelfPeerTest, FollowerReportsWithItsWorkTokenAndRenewsIt) {
  Follow();
  ASSERT_TRUE(zv::testing::process::PollUntil([&] { return leader_.Reports().size() >= 4; }, 10s));
  auto reports = leader_.Reports();
  EXPECT_EQ(reports[0], "127.0.0.2:8852 tok-1-127.0.0.2:8852");
  EXPECT_TRUE(zv::testing::process::PollUntil([&] { return leader_.Reports().back().starts_with("127.0.0.2:8852 tok-2"); }, 10s))
      << "a renewed token replaces the first";
}

TEST_F(SelfPeerTest, LeaderNeverReportsAndEndsTheFollowersTask) {
  ha_->BecomeLeader(ctx_);
  Follow();
  ASSERT_TRUE(zv::testing::process::PollUntil([&] { return !leader_.Reports().empty(); }, 10s));
  ha_->BecomeLeader(ctx_);
  EXPECT_EQ(Logged("Leader state changed, self reporter stopped"), 1);
  const auto n = leader_.Reports().size();
  // Several report periods pass without a report.
  EXPECT_FALSE(zv::testing::process::PollUntil([&] { return leader_.Reports().size() > n; }, 300ms));
}

TEST_F(SelfPeerTest, NoTokenNoReportsUntilTheNextSwitch) {
  tokens_->fail = true;
  Follow();
  EXPECT_EQ(Logged("Couldn't create token for tracker peer reporter"), 1);
  EXPECT_FALSE(zv::testing::process::PollUntil([&] { return !leader_.Reports().empty(); }, 300ms));
  tokens_->fail = false;
  Follow();
  EXPECT_TRUE(zv::testing::process::PollUntil([&] { return !leader_.Reports().empty(); }, 10s));
}

}  // namespace
}  // namespace zv::p2p::tracker::selfpeer
