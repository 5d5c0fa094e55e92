#include "p2p/client/peer/download/proxy/proxy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "commons/log/testing/recording_logger.h"

namespace zv::p2p::client::peer::download::proxy {
namespace {

const zv::Context kCtx = zv::Context::Background();

PeerInfo Peer(const std::string& url) {
  PeerInfo p;
  p.set_client_url(url);
  return p;
}

PieceEvent Piece(std::int64_t n) { return PieceEvent{.PieceNumber = n, .Content = nullptr, .OriginUrl = "a", .PieceInfo = {}, .Crc = {}}; }

class ProxyTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventQueue> Start(std::vector<PeerInfo> peers, std::int64_t need, const zv::Context& ctx = kCtx) {
    return proxy_->DownloadRequestWithRefreshPeers(
        ctx, tasks_, std::move(peers), need,
        [this](const zv::Context&) -> zv::Result<std::vector<PeerInfo>> {
          ++refreshes_;
          return std::vector<PeerInfo>{Peer("a"), Peer("b")};  // nobody new
        },
        [this](const PeerInfo&, std::vector<std::int64_t>, std::shared_ptr<EventQueue>) { ++triggered_; },
        [this] { ++cancels_; }, results_);
  }
  // The next event the splicer would see.
  Event Next() {
    auto e = results_->Take(kCtx);
    EXPECT_TRUE(e);
    return e ? *e : Event{CanceledEvent{"none"}};
  }

  std::shared_ptr<commons::log::testing::RecordingLogger> log_ = std::make_shared<commons::log::testing::RecordingLogger>();
  std::shared_ptr<DownloadResultsProxy> proxy_ = NewDownloadResultsProxy(log_, 200, 5);
  std::shared_ptr<EventQueue> results_ = std::make_shared<EventQueue>(200);
  zv::TaskOwner tasks_;
  std::atomic<int> refreshes_{0}, triggered_{0}, cancels_{0};
};

TEST_F(ProxyTest, BatchEndsAfterTheLastSourceWithOneFinishBatch) {
  auto q = Start({Peer("a"), Peer("b"), Peer("c")}, 3);
  ASSERT_TRUE(q->Put(kCtx, FinishEvent{}));
  ASSERT_TRUE(q->Put(kCtx, FinishEvent{}));
  ASSERT_TRUE(q->Put(kCtx, Piece(0)));
  ASSERT_TRUE(q->Put(kCtx, FinishEvent{.RecalculateDownloads = false, .HasFullFile = true}));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::holds_alternative<FinishBatchEvent>(Next()));
  EXPECT_TRUE(std::holds_alternative<FinishBatchEvent>(Next()));
  tasks_.Join();
  EXPECT_EQ(results_->Size(), 0u);
}

TEST_F(ProxyTest, CutsTheBatchAtTenPiecesNotNine) {
  // Need 100, 4 peers of which 2 still run, factor 5.
  auto q = Start({Peer("a"), Peer("b"), Peer("c"), Peer("d")}, 100);
  ASSERT_TRUE(q->Put(kCtx, FinishEvent{}));
  ASSERT_TRUE(q->Put(kCtx, FinishEvent{}));
  Next();
  Next();
  for (int n = 1; n <= 10; ++n) {
    ASSERT_TRUE(q->Put(kCtx, Piece(n)));
    Next();
    EXPECT_EQ(cancels_, n < 10 ? 0 : 1) << n;
  }
  // The refresh at 10 (2 sources × 5) found only known peers.
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(triggered_, 0);
  ASSERT_TRUE(q->Put(kCtx, CanceledEvent{"download context is done"}));
  ASSERT_TRUE(q->Put(kCtx, CanceledEvent{"download context is done"}));
  Next();
  Next();
  EXPECT_TRUE(std::holds_alternative<FinishBatchEvent>(Next()));
  tasks_.Join();
}

TEST_F(ProxyTest, EndOfTheRequestEndsTheBatchAtOnce) {
  auto [ctx, cancel] = zv::WithCancel(kCtx);
  Start({Peer("a")}, 10, ctx);
  cancel();
  EXPECT_TRUE(std::holds_alternative<FinishBatchEvent>(Next()));
  tasks_.Join();
}

}  // namespace
}  // namespace zv::p2p::client::peer::download::proxy
