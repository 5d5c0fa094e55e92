// The part of the network-test service that the peer registry asks: which
// test, if any, a peer should run next. Implementations are safe for
// concurrent use and take their own lock after the caller's peer lock.
#pragma once

#include <optional>
#include <string>

#include "peer_tracking.pb.h"
#include "platform/context/context.h"

namespace zv::p2p::tracker::service {

class NetworkInspectService {
 public:
  virtual ~NetworkInspectService() = default;
  // The test assigned to `peer_url`, or none.
  virtual std::optional<com::zorvik::p2p::v1::tracker::PeerNetworkInspectDescriptor> AssignTest(
      const zv::Context& ctx, const std::string& peer_url) = 0;
};

}  // namespace zv::p2p::tracker::service
