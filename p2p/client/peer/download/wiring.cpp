#include "p2p/client/peer/download/wiring.h"

#include <algorithm>

#include "p2p/client/peer/download/clients/registrar.h"
#include "p2p/client/peer/download/proxy/proxy.h"
#include "p2p/client/peer/download/splicer.h"
#include "p2p/common/serving/throttle.h"

namespace zv::p2p::client::peer::download {

DownloadDeps NewDownloadDeps(std::shared_ptr<config::ClientConfig> cfg, common::config::LoggerBearer& loggers,
                             std::shared_ptr<storage::BitfieldStorageService> store,
                             std::shared_ptr<tracker::TrackerService> tracker,
                             std::shared_ptr<trafficwatcher::TrafficWatcher> traffic, ChannelFactory channels) {
  auto splicer = NewSplicerService(
      cfg, store,
      [tracker](const zv::Context& ctx, const std::string& checksum, const std::string& filename, std::int64_t piece) {
        return tracker->ReportPiece(ctx, checksum, filename, piece);
      },
      loggers.GetLogger("splicer_service"));
  const auto width = static_cast<std::size_t>(
      std::max<std::int64_t>(1, cfg->GetNumberOfDownloadFromPeerWorkers() * cfg->GetMaximumPeersToServe()));
  // One throttle for every download of the peer: the limit bounds them all
  // together.
  auto throttle = common::throttle::NewRateLimiter(cfg->GetDownloadRateLimit());
  auto connector = NewGrpcPeerConnector(std::move(channels), std::move(throttle), cfg->GetDownloadRateLimit(),
                                        cfg->GetMaximumCallTimeout());
  return DownloadDeps{
      .config = cfg,
      .logger = loggers.GetLogger("download_service"),
      .splicer = std::move(splicer),
      .store = store,
      .tracker = tracker,
      .trafficWatcher = std::move(traffic),
      .registrar = clients::NewDownloadingClientsRegistrar(store, loggers.GetLogger("downloading_clients_registrar")),
      .resultsProxy = proxy::NewDownloadResultsProxy(loggers.GetLogger("downloads_results"), width,
                                                     cfg->GetDownloadsToRecalculateFactor()),
      .connector = std::move(connector)};
}

}  // namespace zv::p2p::client::peer::download
