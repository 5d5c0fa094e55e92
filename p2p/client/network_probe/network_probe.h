// Network tests on the peer: a serving peer writes a random seed file and
// serves its 2 MiB pieces through RandomFileProvider; a downloading peer
// waits for the test's start, fetches the seed file from every serving peer
// at once (or a repository file through its download engine) and reports
// the timings to the tracker. Safe for concurrent use; every thread a test
// starts ends before Observe returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/client/global/config/config.h"
#include "p2p/client/peer/download/download.h"
#include "p2p/client/peer/tracker/tracker.h"
#include "p2p/client/service/certificate/certificate.h"
#include "p2p/client/service/key_service.h"
#include "p2p/client/traffic_watcher/traffic_watcher.h"
#include "p2p/common/auth/access_wrapper.h"
#include "p2p/common/config/config.h"
#include "p2p/common/stats/stats.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::client::service::networkinspect {

inline constexpr std::int64_t kPieceBytes = 2 * 1024 * 1024;
// Seed files are more than 0 and less than 2048 MiB.
inline constexpr std::int32_t kMaxSeedMb = 2047;

using SendPiece = std::function<zv::Status(std::string_view data)>;

class NetworkInspectPeerService {
 public:
  virtual ~NetworkInspectPeerService() = default;
  // Writes a new seed file of `size_mb` MiB of strong random bytes.
  virtual zv::Status GenerateTestSeedFile(std::int32_t size_mb) = 0;
  // Sends piece `piece` of the seed file; nothing past its end.
  virtual zv::Status Download(const zv::Context& ctx, std::int64_t piece, const SendPiece& send) = 0;
  // Fetches the seed file of the serving peer at `url`; none when no
  // connection or target file could be set up.
  virtual std::optional<common::stats::Recorder> DoTestDownload(const zv::Context& ctx, const std::string& url,
                                                                std::int64_t size, bool write_file) = 0;
};

std::shared_ptr<NetworkInspectPeerService> NewNetworkInspectPeerService(
    std::shared_ptr<config::ClientConfig> cfg, common::config::LoggerBearer& loggers,
    std::shared_ptr<certificate::ClientCertificateService> certs);

struct InspectTrackerOptions {
  std::shared_ptr<config::ClientConfig> cfg;
  std::shared_ptr<common::accesswrapper::AccessWrapper> access;
  std::shared_ptr<NetworkInspectPeerService> peer;
  std::shared_ptr<trafficwatcher::UsageStub> usage;
  std::shared_ptr<KeyService> keys;
  std::shared_ptr<peer::download::DownloadService> downloads;
};
// Runs the tests the tracker assigns; set as the tracker client's observer.
std::shared_ptr<peer::tracker::AvailabilityReporterObserver> NewInspectTrackerService(
    common::config::LoggerBearer& loggers, InspectTrackerOptions opts);

}  // namespace zv::p2p::client::service::networkinspect
