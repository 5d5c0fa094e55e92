// The download results proxy stands between the sources of one attempt and
// the splicer: it forwards every event, asks the tracker for more peers at
// steps of progress, cuts the batch short when most sources have finished
// while much is missing, and closes the batch with a FinishBatchEvent once
// every source has put its final event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "commons/log/logger.h"
#include "p2p/client/peer/download/events/events.h"
#include "peer_tracking.pb.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/context/tasks.h"
#include "platform/core/result.h"

namespace zv::p2p::client::peer::download::proxy {

using PeerInfo = com::zorvik::p2p::v1::tracker::PeerInfo;
using EventQueue = zv::platform::chan::Chan<Event>;
using RefreshPeers = std::function<zv::Result<std::vector<PeerInfo>>(const zv::Context& ctx)>;
using TriggerDownloadFromPeer =
    std::function<void(const PeerInfo& peer, std::vector<std::int64_t> pieces, std::shared_ptr<EventQueue> queue)>;

class DownloadResultsProxy {
 public:
  virtual ~DownloadResultsProxy() = default;
  // Starts the forwarding task on `tasks` and returns the queue the sources
  // put their events on. `results` must outlive the task (join `tasks`).
  virtual std::shared_ptr<EventQueue> DownloadRequestWithRefreshPeers(
      const zv::Context& ctx, zv::TaskOwner& tasks, std::vector<PeerInfo> peers, std::int64_t needToDownloadCount,
      RefreshPeers refreshPeers, TriggerDownloadFromPeer trigger, std::function<void()> downloadCancel,
      std::shared_ptr<EventQueue> results) = 0;
};

// `capacity`: the proxied queue's (workers × peers to serve); `factor`:
// the pieces per running source that trigger a refresh or a cut.
std::shared_ptr<DownloadResultsProxy> NewDownloadResultsProxy(std::shared_ptr<commons::log::Logger> logger,
                                                              std::size_t capacity, std::int64_t factor);

}  // namespace zv::p2p::client::peer::download::proxy
