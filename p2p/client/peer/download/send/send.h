// The send service turns one client's request into a download and carries
// the file's pieces to that client through a queue of up to 100 pieces and a
// writer task. When the client's request ends, its queue refuses further
// pieces (so the shared hand-over drops this client instead of waiting) and
// the request returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/log/logger.h"
#include "p2p/client/peer/download/download.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::client::peer::download::send {

// Writes one piece to the client.
using SendContent = std::function<zv::Status(std::string_view content, std::int64_t fileSize)>;

class Service {
 public:
  virtual ~Service() = default;
  virtual zv::Status DownloadFromPeersAndSendToClient(const zv::Context& ctx, const std::string& clientAddress,
                                                      const std::string& fileName, const std::string& target,
                                                      SendContent sendContent) = 0;
};

std::shared_ptr<Service> NewService(std::shared_ptr<DownloadService> downloads,
                                    std::shared_ptr<commons::log::Logger> logger, std::size_t dataChannelSize = 100);

}  // namespace zv::p2p::client::peer::download::send
