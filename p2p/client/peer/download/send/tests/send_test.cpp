#include "p2p/client/peer/download/send/send.h"

#include <gtest/gtest.h>

#include <thread>

#include "commons/log/testing/recording_logger.h"

namespace zv::p2p::client::peer::download::send {
namespace {

const zv::Context kCtx = zv::Context::Background();

// Hands `pieces` pieces to the sink, then answers `err`.
class ScriptedDownloads final : public DownloadService {
 public:
  int pieces = 3;
  std::optional<zv::Error> err;
  zv::Status lastSend = zv::Ok();
  DownloadResult DownloadFromPeers(const zv::Context&, const std::string&, const std::string&, const std::string&,
                                   clients::SendDownloadData sendData) override {
    for (int n = 0; n < pieces; ++n) {
      lastSend = sendData(std::make_shared<const std::string>(1, static_cast<char>('a' + n)), pieces, n + 1 == pieces);
      if (!lastSend) break;
    }
    return {nullptr, err};
  }
  void Close() override {}
};

class SendTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedDownloads> downloads_ = std::make_shared<ScriptedDownloads>();
  std::shared_ptr<Service> service_ =
      NewService(downloads_, std::make_shared<commons::log::testing::RecordingLogger>(), 2);
};

TEST_F(SendTest, OutcomesOfARequest) {
  std::string got;
  auto write = [&](std::string_view c, std::int64_t) -> zv::Status {
    got += c;
    return zv::Ok();
  };
  ASSERT_TRUE(service_->DownloadFromPeersAndSendToClient(kCtx, "c", "repo/f", "", write));
  EXPECT_EQ(got, "abc");

  downloads_->err = zv::Error("tracker down");
  auto failed = service_->DownloadFromPeersAndSendToClient(kCtx, "c", "repo/f", "", write);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "error while downloading file repo/f for client c: tracker down");

  downloads_->err.reset();
  int calls = 0;
  auto broken = service_->DownloadFromPeersAndSendToClient(kCtx, "c", "repo/f", "", [&](std::string_view, std::int64_t) -> zv::Status {
    ++calls;
    return std::unexpected(zv::Error("broken pipe"));
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "error while sending downloaded file repo/f for client c: broken pipe");
  EXPECT_EQ(calls, 1);  // nothing more after the first failure
}

TEST_F(SendTest, EndedRequestRefusesPiecesInsteadOfWaiting) {
  // A client that never reads: once its request ends, the hand-over gets an
  // error rather than waiting for room in the full queue.
  downloads_->pieces = 50;
  auto [ctx, cancel] = zv::WithCancel(kCtx);
  std::thread canceller([&, cancel = cancel] { cancel(); });
  auto out = service_->DownloadFromPeersAndSendToClient(ctx, "c", "repo/f", "", [&](std::string_view, std::int64_t) -> zv::Status {
    ctx.Wait();  // blocks until the request ends
    return zv::Ok();
  });
  canceller.join();
  EXPECT_FALSE(out);
  EXPECT_FALSE(downloads_->lastSend);
}

}  // namespace
}  // namespace zv::p2p::client::peer::download::send
