// The peer's side of the peer-tracking protocol: registration with the
// files it holds, the availability reporter that keeps telling the tracker
// the peer is alive, reports of pieces, files and deletions, the download
// engine's questions for peers, and the shutdown report.
//
// Every registration ends by starting a fresh reporter; a reporter whose
// report fails for any reason but a cancellation starts a registration and
// ends, so a peer the tracker forgot registers again within one interval.
//
// Safe for concurrent use. The reporter and registration threads belong to
// the service: Close stops them, and the destructor joins them.
#pragma once

#include <memory>
#include <string>

#include "p2p/client/global/config/config.h"
#include "p2p/client/service/key_service.h"
#include "p2p/client/storage/bitfield_storage.h"
#include "p2p/common/config/config.h"
#include "peer_tracking.grpc.pb.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::client::peer::tracker {

namespace pb = com::zorvik::p2p::v1::tracker;
using TrackingStub = pb::PeerTrackingResource::StubInterface;

// Receives the network tests the tracker assigns in its availability answers.
class AvailabilityReporterObserver {
 public:
  virtual ~AvailabilityReporterObserver() = default;
  virtual void Observe(const zv::Context& ctx, const pb::PeerNetworkInspectDescriptor& descriptor) = 0;
};

class TrackerService {
 public:
  virtual ~TrackerService() = default;
  // Stops the reporter, then tells the tracker the peer is gone (a failure
  // is logged). No reporter starts afterwards.
  virtual void Close(const zv::Context& ctx) = 0;
  // The calls below send with the caller's context, which carries the work
  // token (or the end user's path token for the two questions).
  virtual zv::Status DeleteFile(const zv::Context& ctx, const std::string& filename) = 0;
  virtual zv::Result<pb::GetMorePeersResponse> MorePeers(const zv::Context& ctx, const pb::GetMorePeersRequest& req) = 0;
  virtual zv::Result<pb::GetPeersInfoResponse> PeersInfo(const zv::Context& ctx, const pb::GetPeersInfoRequest& req) = 0;
  // Registers with the watch folder's files first, then the state store's
  // (a name once), retried with a doubling delay; always ends by starting
  // a fresh availability reporter.
  virtual zv::Status RegisterOnTracker(const zv::Context& ctx) = 0;
  virtual zv::Status ReportFile(const zv::Context& ctx, const std::string& checksum, std::int64_t size,
                                const std::string& filename, const std::string& bitfield) = 0;
  // Serialised: piece reports reach the tracker one at a time.
  virtual zv::Status ReportPiece(const zv::Context& ctx, const std::string& checksum, const std::string& filename,
                                 std::int64_t piece) = 0;
  // Set once during start-up, before the first registration.
  virtual void SetObserver(const zv::Context& ctx, std::shared_ptr<AvailabilityReporterObserver> observer) = 0;
};

// The watch folder sanitised, with "/" appended.
std::string SanitizeWatchFolder(const std::string& watch_folder);

std::shared_ptr<TrackerService> NewTrackerService(const zv::Context& ctx, std::shared_ptr<config::ClientConfig> cfg,
                                                  common::config::LoggerBearer& loggers,
                                                  std::shared_ptr<storage::BitfieldStorageService> storage,
                                                  std::shared_ptr<service::KeyService> keys,
                                                  std::shared_ptr<TrackingStub> client);

}  // namespace zv::p2p::client::peer::tracker
