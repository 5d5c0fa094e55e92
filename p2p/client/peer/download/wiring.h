// The download engine's collaborators as the peer program builds them: the
// splicer, which reports each piece through the tracker client; the
// registrar; the results proxy and the event queues sized from the
// settings; and gRPC connections to other peers that share one download
// throttle of `downloadRateLimit`. The program and its tests build them
// here, so what a test measures is what the program runs.
#pragma once

#include <memory>

#include "p2p/client/global/config/config.h"
#include "p2p/client/peer/download/download.h"
#include "p2p/client/peer/download/grpc_peer.h"
#include "p2p/client/peer/tracker/tracker.h"
#include "p2p/client/storage/bitfield_storage.h"
#include "p2p/client/traffic_watcher/traffic_watcher.h"
#include "p2p/common/config/config.h"

namespace zv::p2p::client::peer::download {

// `traffic` may be null (no usage reports); `channels` opens the connection
// to another peer (TLS in the program). The splicer in the result has a
// reporter task: close it after the download service that uses it.
DownloadDeps NewDownloadDeps(std::shared_ptr<config::ClientConfig> cfg, common::config::LoggerBearer& loggers,
                             std::shared_ptr<storage::BitfieldStorageService> store,
                             std::shared_ptr<tracker::TrackerService> tracker,
                             std::shared_ptr<trafficwatcher::TrafficWatcher> traffic, ChannelFactory channels);

}  // namespace zv::p2p::client::peer::download
