#include "p2p/tracker/networktests/network_probe.h"

#include <gtest/gtest.h>

#include <limits>

#include <thread>

#include "p2p/common/testing/doubles.h"
#include "platform/testing/sync.h"

namespace zv::p2p::tracker::networktests {
namespace {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

class Tokens final : public TestTokenSource {
 public:
  bool fail = false;
  zv::Result<std::string> FileToken(const zv::Context&, const std::string& path, const std::string&) override {
    if (fail) return zv::Fail(zv::Error("couldn't create file token for test case error 401"));
    return "file:" + path;
  }
  zv::Result<std::string> TestToken(const zv::Context&, const std::string& name) override {
    if (fail) return zv::Fail(zv::Error("couldn't create test case token error 500"));
    return "test:" + name;
  }
};

class FixedClock final : public service::Environment {
 public:
  TimePoint Now() override { return TimePoint(std::chrono::seconds(1'700'000'000)); }
  void Sleep(const zv::Context&, std::chrono::nanoseconds) override {}
  std::int64_t Int63n(std::int64_t) override { return 0; }
};

std::vector<service::PeerSnapshot> Peers(int n) {
  std::vector<service::PeerSnapshot> out;
  for (int i = 0; i < n; ++i) out.push_back(service::PeerSnapshot{"p" + std::to_string(i), {}, 0, 0, {}});
  return out;
}

common::stats::Recorder Rec(Nanos file, std::vector<Nanos> pieces = {}, std::optional<std::string> err = {}) {
  common::stats::Recorder r;
  r.File = common::stats::FileInfo{file, {}, {}};
  for (auto p : pieces) r.PieceInfos.push_back({p, {}, {}, ""});
  r.Err = std::move(err);
  return r;
}

class NetworkTestsTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() { return loggers_.log->Lines(); }
  bool Logged(std::string_view part) {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  NetworkInspectDescriptor Request(std::int64_t serving, std::int64_t downloading) {
    NetworkInspectDescriptor d;
    d.Name = "speed";
    d.ServingPeersCount = serving;
    d.DownloadingPeersCount = downloading;
    d.FileSizeInMb = 8;
    return d;
  }

  zv::Context ctx_ = zv::Context::Background();
  common::testing::Loggers loggers_;
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
  std::shared_ptr<NetworkInspectService> svc_ = NewNetworkInspectService(
      ctx_, loggers_, config::NewTrackerConfig({}), tokens_, std::make_shared<FixedClock>());
};

TEST_F(NetworkTestsTest, ConductRefusals) {
  auto st = svc_->Conduct(ctx_, Request(2, 3), Peers(4));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "there are not enough peers available for 3 downloading peers and 2 serving peers");
  // Counts whose sum does not fit a number are as many as there are not.
  st = svc_->Conduct(ctx_, Request(std::numeric_limits<std::int64_t>::max(), 2), Peers(4));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("there are not enough peers available"), std::string::npos);
  tokens_->fail = true;
  EXPECT_FALSE(svc_->Conduct(ctx_, Request(1, 1), Peers(2)));
  tokens_->fail = false;
  ASSERT_TRUE(svc_->Conduct(ctx_, Request(1, 1), Peers(2)));
  st = svc_->Conduct(ctx_, Request(1, 1), Peers(2));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "test named speed already in progress");
}

TEST_F(NetworkTestsTest, DescriptorGoesOnceToEachMember) {
  auto req = Request(1, 2);
  req.StartInSeconds = 10;
  ASSERT_TRUE(svc_->Conduct(ctx_, req, Peers(4)));
  auto d = svc_->AssignTest(ctx_, "p0");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->test_token(), "test:speed");
  EXPECT_EQ(d->time_to_start(), (1'700'000'000LL + 10) * 1'000'000'000LL);
  ASSERT_EQ(d->serving_peers_size(), 1);
  EXPECT_EQ(d->serving_peers(0), "p0");
  EXPECT_FALSE(svc_->AssignTest(ctx_, "p0")) << "once only";
  EXPECT_TRUE(svc_->AssignTest(ctx_, "p2"));
  EXPECT_FALSE(svc_->AssignTest(ctx_, "p3")) << "not a member";
}

TEST_F(NetworkTestsTest, DefaultStartIsSixtySecondsAhead) {
  for (std::int64_t start : {0, -5}) {
    auto req = Request(0, 1);
    req.Name = "t" + std::to_string(start);
    req.StartInSeconds = start;
    ASSERT_TRUE(svc_->Conduct(ctx_, req, Peers(1)));
    auto d = svc_->AssignTest(ctx_, "p0");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->time_to_start(), (1'700'000'000LL + 60) * 1'000'000'000LL);
    svc_->HandleReport(ctx_, req.Name, "p0", {Rec(1s)});
  }
}

TEST_F(NetworkTestsTest, ADoubleReportReplacesTheFirstAndCountsOnce) {
  ASSERT_TRUE(svc_->Conduct(ctx_, Request(1, 2), Peers(3)));
  svc_->HandleReport(ctx_, "speed", "p1", {Rec(5s)});
  svc_->HandleReport(ctx_, "speed", "p1", {Rec(2s)});
  EXPECT_FALSE(Logged("File download statistics")) << "one of two downloading peers reported";
  svc_->HandleReport(ctx_, "speed", "p9", {Rec(1s)});  // no member: ignored
  svc_->HandleReport(ctx_, "speed", "p2", {Rec(3s)});
  EXPECT_TRUE(Logged("File download statistics: count 2, p1 2s, p50 3s, p90 3s, p95 3s, p99 3s."));
  EXPECT_TRUE(Logged("Slowest peer address p2, slowest time 3s"));
  EXPECT_TRUE(svc_->Conduct(ctx_, Request(0, 1), Peers(1))) << "the completed test is no longer current";
}

TEST(PercentilesTest, Positions) {
  std::vector<Nanos> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(Nanos(i));
  EXPECT_EQ(GetPercentiles(ten), (std::vector<std::optional<Nanos>>{Nanos(0), Nanos(5), Nanos(9), Nanos(9), Nanos(9)}));
  EXPECT_EQ(GetPercentiles({Nanos(4)}), (std::vector<std::optional<Nanos>>(5, Nanos(4))));
  EXPECT_EQ(GetPercentiles({}), (std::vector<std::optional<Nanos>>(5, std::nullopt)));
}

TEST_F(NetworkTestsTest, TenResultsAndTheirErrors) {
  ASSERT_TRUE(svc_->Conduct(ctx_, Request(0, 2), Peers(2)));
  std::vector<common::stats::Recorder> a, b;
  for (int i = 0; i < 5; ++i) a.push_back(Rec(std::chrono::seconds(i + 1), {10ms}));
  for (int i = 5; i < 10; ++i) b.push_back(Rec(std::chrono::seconds(i + 1), {20ms}, i == 9 ? "broken" : std::optional<std::string>{}));
  svc_->HandleReport(ctx_, "speed", "p0", a);
  svc_->HandleReport(ctx_, "speed", "p1", b);
  EXPECT_TRUE(Logged("Errors: [broken]"));
  EXPECT_TRUE(Logged("File download statistics: count 10, p1 1s, p50 6s, p90 10s, p95 10s, p99 10s."));
  EXPECT_TRUE(Logged("Pieces download statistics: count 10, p1 10ms, p50 20ms"));
  EXPECT_TRUE(Logged("Slowest peer address p1, slowest time 10s"));
}

TEST_F(NetworkTestsTest, NoFileResultNamesNoSlowestPeer) {
  ASSERT_TRUE(svc_->Conduct(ctx_, Request(0, 1), Peers(1)));
  common::stats::Recorder no_file;
  no_file.Err = "could not start";
  svc_->HandleReport(ctx_, "speed", "p0", {no_file});
  EXPECT_TRUE(Logged("File download statistics: count 0, p1 <nil>"));
  EXPECT_TRUE(Logged("Slowest peer address <nil>, slowest time <nil>"));
}

TEST_F(NetworkTestsTest, TimeOutThenALateReport) {
  auto req = Request(0, 1);
  req.TimeoutInSeconds = 1;
  ASSERT_TRUE(svc_->Conduct(ctx_, req, Peers(1)));
  ASSERT_TRUE(platform::testing::Eventually([&] { return Logged("Test speed timeout!"); }, 10s, 20ms));
  svc_->HandleReport(ctx_, "speed", "p0", {Rec(1s)});
  EXPECT_TRUE(Logged("Late test report arrived, not included in original results. test name: speed, from: p0"));
  EXPECT_FALSE(Logged("File download statistics"));
}

TEST_F(NetworkTestsTest, ACompletedTestCancelsItsTimer) {
  auto req = Request(0, 1);
  req.TimeoutInSeconds = 1;
  ASSERT_TRUE(svc_->Conduct(ctx_, req, Peers(1)));
  svc_->HandleReport(ctx_, "speed", "p0", {Rec(1s)});
  req.TimeoutInSeconds = 0;
  ASSERT_TRUE(svc_->Conduct(ctx_, req, Peers(1)));  // joins the cancelled timer
  EXPECT_FALSE(Logged("timeout!"));
  EXPECT_FALSE(svc_->Conduct(ctx_, req, Peers(1))) << "the new test is still current";
}

TEST(ParseDescriptorTest, StrictTypes) {
  auto d = ParseDescriptor(R"({"name":"n","serving_peers_count":2,"downloading_peers_count":3,"delete_file":true})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ServingPeersCount, 2);
  EXPECT_TRUE(d->DeleteFile);
  for (const char* bad : {"not json", "[]", R"({"name":5})", R"({"timeout_in_seconds":"5"})",
                          R"({"file_size_in_mb":3000000000})", R"({"start_in_seconds":99999999999999})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDescriptor(bad));
  }
}

}  // namespace
}  // namespace zv::p2p::tracker::networktests
