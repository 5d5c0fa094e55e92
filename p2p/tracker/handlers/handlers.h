// The tracker's gRPC services: a thin layer that takes each request apart,
// calls the service operation and wraps the answer. Errors reach the caller
// as gRPC status UNKNOWN with their text unless they already carry a status.
//
// The peer-tracking service serves from the local registry while this
// tracker leads and forwards every call to the leader while it follows; the
// switch replaces the target as one value, so each call uses the old
// target or the new one. All services are safe for concurrent calls.
#pragma once

#include <memory>

#include "p2p/common/config/config.h"
#include "p2p/common/util/retry.h"
#include "p2p/tracker/callhome/usage.h"
#include "p2p/tracker/networktests/network_probe.h"
#include "p2p/tracker/service/ha_service.h"
#include "p2p/tracker/service/join_service.h"
#include "p2p/tracker/service/peer_service.h"
#include "peer_join.grpc.pb.h"
#include "peer_tracking.grpc.pb.h"
#include "platform/context/context.h"
#include "report_usage.grpc.pb.h"
#include "root_certificate.grpc.pb.h"
#include "tracker_peer_tracking.grpc.pb.h"

namespace zv::p2p::tracker::handlers {

namespace pb = com::zorvik::p2p::v1::tracker;

// Registers its leader and follower handlers with `ha`. `sleep` is the pause
// between the two attempts of a forwarded call.
std::shared_ptr<pb::PeerTrackingResource::Service> InitPeerHandler(
    const zv::Context& ctx, common::config::LoggerBearer& loggers, std::shared_ptr<service::PeerService> peers,
    std::shared_ptr<service::HaService> ha, common::retry::Sleeper sleep = common::retry::RealSleeper());

// FindIp, ExchangeAuth and SignCertificate (a certificate token signed with
// the padded join key; its time claims are not checked).
std::shared_ptr<pb::PeerJoinResource::Service> NewPeerJoinHandler(const zv::Context& ctx,
                                                                  common::config::LoggerBearer& loggers,
                                                                  std::shared_ptr<service::JoinService> join,
                                                                  std::shared_ptr<service::CertificateService> certs,
                                                                  std::shared_ptr<service::HaService> ha);

// GetRootCertificate for an approve token signed with the padded join key;
// "exp", "iat" and "nbf" are checked when present (seconds).
std::shared_ptr<pb::RootCertificateResource::Service> NewRootCertHandler(
    const zv::Context& ctx, common::config::LoggerBearer& loggers, std::shared_ptr<service::CertificateService> certs,
    std::shared_ptr<service::HaService> ha);

// ReportTrackerPeerAvailable, always from the local registry.
std::shared_ptr<pb::TrackerPeersResource::Service> NewTrackerPeerHandler(const zv::Context& ctx,
                                                                         common::config::LoggerBearer& loggers,
                                                                         std::shared_ptr<service::PeerService> peers);

// ReportUsage and ReportTestSummaries; both require the work token of the
// reporting peer.
std::shared_ptr<pb::UsageResource::Service> NewUsageHandler(
    const zv::Context& ctx, common::config::LoggerBearer& loggers, std::shared_ptr<callhome::UsageService> usage,
    std::shared_ptr<networktests::NetworkInspectService> tests,
    std::shared_ptr<common::authentication::CommonAuthService> auth);

// The name of an enumeration value, or its number as text.
std::string UsageStatusName(int value);
std::string UsageActionName(int value);

}  // namespace zv::p2p::tracker::handlers
