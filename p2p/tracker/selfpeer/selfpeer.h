// The self peer: while this tracker follows, it reports itself to the
// leader as a tracker peer every `reportTrackerAvailablePeriod`, with a work
// token for its own address that it renews every `refreshPeerTokenPeriod`.
// The leader then offers it to peers as a TRACKER source.
//
// At most one report task runs: every role change cancels the running one
// and waits for it before anything else happens. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include <grpcpp/channel.h>

#include "p2p/common/config/config.h"
#include "p2p/tracker/config/config.h"
#include "p2p/tracker/service/ha_service.h"
#include "p2p/tracker/service/join_service.h"
#include "platform/context/context.h"
#include "tracker_peer_tracking.grpc.pb.h"

namespace zv::p2p::tracker::selfpeer {

namespace pb = com::zorvik::p2p::v1::tracker;

using ClientFactory = std::function<std::unique_ptr<pb::TrackerPeersResource::StubInterface>(
    std::shared_ptr<grpc::Channel>)>;

// The factory of the application: a stub on the connection.
ClientFactory TrackerPeersClientFactory();

class SelfPeerService {
 public:
  virtual ~SelfPeerService() = default;
  // Obtains a work token and starts the report task (replacing a running
  // one); a token that cannot be made is logged and nothing starts.
  virtual void StartReporting(const zv::Context& ctx) = 0;
  // Cancels the report task, if one runs, and waits for it.
  virtual void StopReporting() = 0;
};

// Registers a follower handler and a leader handler with `ha`.
std::shared_ptr<SelfPeerService> InitSelfPeerService(const zv::Context& ctx, common::config::LoggerBearer& loggers,
                                                     std::shared_ptr<service::HaService> ha,
                                                     std::shared_ptr<service::JoinService> join,
                                                     std::shared_ptr<config::TrackerConfig> cfg,
                                                     ClientFactory factory);

}  // namespace zv::p2p::tracker::selfpeer
