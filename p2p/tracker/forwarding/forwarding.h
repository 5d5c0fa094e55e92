// A follower passes each peer-tracking call unchanged to the leader over its
// TLS connection and hands back the leader's answer or status. Only the
// peer's work token ("system-auth") and the end user's path token
// ("user-auth") travel with the call. A call is tried twice, 2 s apart;
// when both attempts find the leader unavailable, the failure is reported
// to the high-availability daemon with the leader revision read before the
// first attempt.
//
// Holds no state that calls change; safe for concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "p2p/common/config/config.h"
#include "p2p/common/util/retry.h"
#include "p2p/tracker/service/ha_service.h"
#include "peer_tracking.pb.h"
#include "platform/context/context.h"

namespace zv::p2p::tracker::forwarding {

namespace pb = com::zorvik::p2p::v1::tracker;

inline constexpr const char* kPeerTrackingResource = "com.zorvik.p2p.v1.tracker.PeerTrackingResource";
// A forwarded call that carries no deadline of its own ends after this.
inline constexpr std::chrono::seconds kForwardTimeout{60};

class GrpcProxy {
 public:
  virtual ~GrpcProxy() = default;
  // Sends `request` to "/<resource>/<method>" on the leader and fills
  // `response`. `ctx` is the incoming call's context (its metadata,
  // deadline and cancellation).
  virtual grpc::Status ProxyRequest(const zv::Context& ctx, const std::string& method,
                                    const google::protobuf::Message& request,
                                    google::protobuf::Message* response) = 0;
  virtual std::shared_ptr<grpc::Channel> Connection() const = 0;
};

// `sleep` stands in for the pause between attempts in tests.
std::shared_ptr<GrpcProxy> NewGrpcProxy(const zv::Context& ctx, common::config::LoggerBearer& loggers,
                                        std::shared_ptr<service::HaService> ha, std::shared_ptr<grpc::Channel> conn,
                                        std::string resource_path,
                                        common::retry::Sleeper sleep = common::retry::RealSleeper());

// The eight peer-tracking operations through a proxy.
class PeerProxyService {
 public:
  explicit PeerProxyService(std::shared_ptr<GrpcProxy> proxy) : proxy_(std::move(proxy)) {}
  grpc::Status RegisterPeer(const zv::Context& ctx, const pb::RegisterPeerRequest& r, pb::RegisterPeerResponse* out);
  grpc::Status PeerAvailable(const zv::Context& ctx, const pb::PeerAvailableRequest& r,
                             pb::PeerAvailableResponse* out);
  grpc::Status PeerUnavailable(const zv::Context& ctx, const pb::PeerUnavailableRequest& r,
                               pb::PeerUnavailableResponse* out);
  grpc::Status PeersInfo(const zv::Context& ctx, const pb::GetPeersInfoRequest& r, pb::GetPeersInfoResponse* out);
  grpc::Status MorePeers(const zv::Context& ctx, const pb::GetMorePeersRequest& r, pb::GetMorePeersResponse* out);
  grpc::Status ReportPiece(const zv::Context& ctx, const pb::ReportPieceRequest& r, pb::ReportPieceResponse* out);
  grpc::Status ReportFile(const zv::Context& ctx, const pb::ReportFileRequest& r, pb::ReportFileResponse* out);
  grpc::Status ReportDeletedFile(const zv::Context& ctx, const pb::ReportDeletedFileRequest& r,
                                 pb::ReportDeletedFileResponse* out);

 private:
  std::shared_ptr<GrpcProxy> proxy_;
};

}  // namespace zv::p2p::tracker::forwarding
