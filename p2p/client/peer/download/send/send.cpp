#include "p2p/client/peer/download/send/send.h"

#include <chrono>
#include <thread>

#include "platform/chan/chan.h"
#include "platform/format/format.h"

namespace zv::p2p::client::peer::download::send {

namespace {

struct DataContainer {
  Content content;
  std::int64_t fileSize = 0;
  bool finished = false;
};

class SendService final : public Service {
 public:
  SendService(std::shared_ptr<DownloadService> downloads, std::shared_ptr<commons::log::Logger> logger, std::size_t size)
      : downloadService_(std::move(downloads)), logger_(std::move(logger)), dataChannelSize_(size) {}

  zv::Status DownloadFromPeersAndSendToClient(const zv::Context& ctx, const std::string& clientAddress,
                                              const std::string& fileName, const std::string& target,
                                              SendContent sendContent) override {
    auto [sending, cancelSending] = zv::WithCancel(ctx);
    auto data = std::make_shared<zv::platform::chan::Chan<DataContainer>>(dataChannelSize_);
    zv::platform::chan::Chan<std::optional<zv::Error>> finished(1);
    std::thread writer([&, sending = sending] { Write(sending, *data, finished, clientAddress, fileName, sendContent); });
    // Fails once the request has ended, so the hand-over drops this client.
    clients::SendDownloadData sendData = [data, sending = sending](const Content& c, std::int64_t size, bool last) -> zv::Status {
      if (!data->Put(sending, DataContainer{c, size, last})) return std::unexpected(zv::Error("client request ended"));
      return zv::Ok();
    };
    logger_->Debugfc(ctx, "Processing a download for %s", fileName);
    auto result = downloadService_->DownloadFromPeers(ctx, clientAddress, fileName, target, sendData);
    zv::Status out = zv::Ok();
    if (result.err) {
      cancelSending();
      out = std::unexpected(zv::Error(zv::format::Sprintf("error while downloading file %s for client %s: %+v", fileName,
                                                          clientAddress, result.err->Verbose())));
    } else {
      logger_->Debugfc(ctx, "Finished to download file %s, now waiting to finish sending data to client %s...", fileName,
                       clientAddress);
      auto outcome = finished.Take(ctx);
      if (!outcome) {
        out = std::unexpected(ctx.Err().value_or(zv::Error("context canceled")));
      } else if (*outcome) {
        out = std::unexpected(zv::Error(zv::format::Sprintf("error while sending downloaded file %s for client %s: %+v",
                                                            fileName, clientAddress, (*outcome)->Verbose())));
      } else {
        logger_->Debugfc(ctx, "Finished downloading file %s and sending data to client %s successfully", fileName,
                         clientAddress);
      }
    }
    cancelSending();
    writer.join();
    return out;
  }

 private:
  void Write(const zv::Context& sending, zv::platform::chan::Chan<DataContainer>& data,
             zv::platform::chan::Chan<std::optional<zv::Error>>& finished, const std::string& clientAddress,
             const std::string& fileName, const SendContent& sendContent) {
    std::optional<zv::Error> failure;
    for (;;) {
      auto c = data.Take(sending);
      if (!c) {
        logger_->Warningfc(sending, "Context is done before finished writing file %s to client %s", fileName, clientAddress);
        return;
      }
      if (!failure) {
        const auto t0 = std::chrono::steady_clock::now();
        auto sent = sendContent(*c->content, c->fileSize);
        logger_->Debugfc(sending, "Sending %d bytes to user in %v. done %v. Client is %s and file is %s", c->content->size(),
                         std::chrono::nanoseconds(std::chrono::steady_clock::now() - t0), c->finished, clientAddress, fileName);
        if (!sent) {
          logger_->Warningfc(sending, "Failed to send data of file %s to client %s with error: %v", fileName, clientAddress,
                             sent.error().Text());
          failure = sent.error();
        }
      }
      if (c->finished) {
        finished.TryPut(failure);
        return;
      }
    }
  }

  const std::shared_ptr<DownloadService> downloadService_;
  const std::shared_ptr<commons::log::Logger> logger_;
  const std::size_t dataChannelSize_;
};

}  // namespace

std::shared_ptr<Service> NewService(std::shared_ptr<DownloadService> downloads,
                                    std::shared_ptr<commons::log::Logger> logger, std::size_t dataChannelSize) {
  return std::make_shared<SendService>(std::move(downloads), std::move(logger), dataChannelSize);
}

}  // namespace zv::p2p::client::peer::download::send
