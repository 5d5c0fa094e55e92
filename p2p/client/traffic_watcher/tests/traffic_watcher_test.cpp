// Usage accounting in 50 MiB steps, and the reporter: order, failures,
// trace ids and the end of reporting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/client/service/testing/fixed_keys.h"
#include "p2p/client/traffic_watcher/traffic_watcher.h"
#include "p2p/common/testing/doubles.h"
#include "platform/grpcutil/metadata.h"
#include "platform/testing/sync.h"
#include "report_usage_mock.grpc.pb.h"

namespace zv::p2p::client::trafficwatcher {
namespace {

namespace pb = com::zorvik::p2p::v1::tracker;
using ::testing::_;
using ::testing::Invoke;
constexpr std::int64_t kMiB = 1048576;

struct Want {
  std::int64_t downloaded, additional;
  ReportUsageRequest::Status status;
};

TEST(AccountTest, StepsOfFiftyMiB) {
  struct Case {
    std::int64_t size, chunk;
    std::vector<Want> want;
  } cases[] = {
      {10 * kMiB, 2 * kMiB, {{0, 10 * kMiB, ReportUsageRequest::FINISHED}}},
      {50 * kMiB, 2 * kMiB, {{0, 50 * kMiB, ReportUsageRequest::FINISHED}}},
      {100 * kMiB, 2 * kMiB,
       {{0, 50 * kMiB, ReportUsageRequest::START}, {50 * kMiB, 50 * kMiB, ReportUsageRequest::FINISHED}}},
      {120 * kMiB, 2 * kMiB,
       {{0, 50 * kMiB, ReportUsageRequest::START},
        {50 * kMiB, 50 * kMiB, ReportUsageRequest::INPROGRESS},
        {100 * kMiB, 20 * kMiB, ReportUsageRequest::FINISHED}}},
      // A chunk that jumps two bounds makes one report only.
      {120 * kMiB, 60 * kMiB,
       {{0, 50 * kMiB, ReportUsageRequest::START}, {50 * kMiB, 70 * kMiB, ReportUsageRequest::FINISHED}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size / kMiB);
    ReportPieceState state;
    std::vector<Want> got;
    for (std::int64_t sent = 0; sent < c.size; sent += c.chunk) {
      if (auto r = Account(state, c.size, std::min(c.chunk, c.size - sent))) {
        got.push_back({r->downloaded_size(), r->additional_size(), r->status()});
        EXPECT_EQ(r->action(), ReportUsageRequest::DOWNLOAD);
      }
    }
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].downloaded, c.want[i].downloaded) << i;
      EXPECT_EQ(got[i].additional, c.want[i].additional) << i;
      EXPECT_EQ(got[i].status, c.want[i].status) << i;
    }
  }
}

class ReporterTest : public ::testing::Test {
 protected:
  std::shared_ptr<TrafficWatcher> Make() {
    config::ActualClientConfig raw;
    raw.SelfGrpcAddress = "127.0.0.1:8088";
    return NewTrafficWatcher(loggers_, config::NewClientConfig(raw, nullptr), std::make_shared<service::testing::FixedKeys>("work"), stub_, 2);
  }
  std::shared_ptr<pb::MockUsageResourceStub> stub_ = std::make_shared<pb::MockUsageResourceStub>();
  common::testing::Loggers loggers_;
  std::mutex mu_;
  std::vector<ReportUsageRequest> sent_;
};

TEST_F(ReporterTest, SendsInOrderLogsFailuresAndDropsAfterClose) {
  int calls = 0;
  EXPECT_CALL(*stub_, ReportUsage(_, _, _))
      .WillRepeatedly(Invoke([&](grpc::ClientContext*, const ReportUsageRequest& r, pb::ReportUsageResponse*) {
        std::lock_guard<std::mutex> lock(mu_);
        if (++calls == 1) {
          EXPECT_EQ(r.download_id(), "dl-1");
          EXPECT_EQ(r.client_address(), "10.0.0.9");
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "tracker unreachable");
        }
        sent_.push_back(r);
        return grpc::Status::OK;
      }));
  auto watcher = Make();
  // Reports made before the reporter runs wait in the queue.
  ReportPieceState a, b;
  const auto traced = zv::Context::Background().WithValue(kTraceIdKey, std::string("dl-1"));
  watcher->ReportPieceProcessedTraffic(traced, a, "repo/a", "10.0.0.9", 10, 10);
  watcher->ReportPieceProcessedTraffic(zv::Context::Background(), b, "repo/b", "10.0.0.8", 20, 20);
  watcher->StartTrafficReporterDaemon(zv::Context::Background());
  ReportPieceState c;
  watcher->ReportPieceProcessedTraffic(zv::Context::Background(), c, "repo/c", "10.0.0.7", 30, 30);
  ASSERT_TRUE(platform::testing::Eventually([&] {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.size() == 2;
  }));
  EXPECT_TRUE(loggers_.log->Has("error Traffic report failure tracker unreachable"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(sent_[0].path(), "repo/b");
    EXPECT_EQ(sent_[0].download_id(), "");
    EXPECT_EQ(sent_[0].peer_address(), "127.0.0.1:8088");
    EXPECT_EQ(sent_[1].path(), "repo/c");
  }
  watcher->Close(zv::Context::Background());
  // Offered after the stop, with the queue full: dropped, never waited on.
  for (int i = 0; i < 5; ++i) {
    ReportPieceState late;
    watcher->ReportPieceProcessedTraffic(zv::Context::Background(), late, "repo/late", "x", 1, 1);
  }
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(sent_.size(), 2u);
}

}  // namespace
}  // namespace zv::p2p::client::trafficwatcher
