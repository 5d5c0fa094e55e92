// The multi-peer download: asks the tracker who holds which pieces of a
// file, deals the missing pieces over those peers, fetches them from every
// chosen peer at once with a few workers each, checks every piece's size and
// CRC-32, and hands the pieces to the splicer, which writes them and streams
// them in order to every client waiting for the file. One download serves
// every client of a file while it runs; it runs under a context of its own
// that ends when its last client has gone. Every task is owned and joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commons/log/logger.h"
#include "file_provider.pb.h"
#include "p2p/client/global/config/config.h"
#include "p2p/client/peer/download/clients/registrar.h"
#include "p2p/client/peer/download/proxy/proxy.h"
#include "p2p/client/peer/download/splicer.h"
#include "p2p/client/peer/tracker/tracker.h"
#include "p2p/client/storage/bitfield_storage.h"
#include "p2p/client/traffic_watcher/traffic_watcher.h"
#include "p2p/common/stats/stats.h"
#include "platform/context/context.h"
#include "platform/context/tasks.h"
#include "platform/core/result.h"

namespace zv::p2p::client::peer::download {

namespace providerpb = com::zorvik::p2p::v1::client;

// One connection to another peer's (or the tracker's) provider service.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual zv::Result<providerpb::GetMetaInfoResponse> GetMetaInfo(const zv::Context& ctx,
                                                                   const std::string& filename) = 0;
  // The piece's bytes, received through the download throttle. When
  // `answered` is given it is set to the time the first message came.
  virtual zv::Result<Content> GetPiece(const zv::Context& ctx, const std::string& filename,
                                           std::int32_t pieceNumber,
                                           std::chrono::steady_clock::time_point* answered) = 0;
};
using PeerConnector =
    std::function<zv::Result<std::shared_ptr<PeerConnection>>(const zv::Context& ctx, const std::string& url)>;

struct DownloadResult {
  std::shared_ptr<common::stats::Recorder> recorder;  // none when served from the cache
  std::optional<zv::Error> err;
};

class DownloadService {
 public:
  virtual ~DownloadService() = default;
  // Serves one client's request for the file at `path`; returns when the
  // file has been sent whole to this client, the download failed, or `ctx`
  // ended (the client then leaves; the download goes on for the others).
  virtual DownloadResult DownloadFromPeers(const zv::Context& ctx, const std::string& clientAddress,
                                           const std::string& path, const std::string& target,
                                           clients::SendDownloadData sendData) = 0;
  // Stops every running download and waits for its tasks.
  virtual void Close() = 0;
};

struct DownloadDeps {
  std::shared_ptr<config::ClientConfig> config;
  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<SplicerService> splicer;
  std::shared_ptr<storage::BitfieldStorageService> store;
  std::shared_ptr<tracker::TrackerService> tracker;
  std::shared_ptr<trafficwatcher::TrafficWatcher> trafficWatcher;  // may be null
  std::shared_ptr<clients::DownloadingClientsRegistrar> registrar;
  std::shared_ptr<proxy::DownloadResultsProxy> resultsProxy;
  PeerConnector connector;
};

std::shared_ptr<DownloadService> NewDownloadService(DownloadDeps deps);

}  // namespace zv::p2p::client::peer::download
