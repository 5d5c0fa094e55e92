// Connections to other peers' provider services over gRPC: the meta
// information call and the streamed piece, received through the download
// throttle. Every call carries the download's metadata and a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/channel.h>

#include "p2p/client/peer/download/download.h"
#include "p2p/client/service/certificate/certificate.h"
#include "p2p/common/serving/throttle.h"

namespace zv::p2p::client::peer::download {

using ChannelFactory =
    std::function<zv::Result<std::shared_ptr<grpc::Channel>>(const zv::Context& ctx, const std::string& url)>;

// `downloadRateLimit`: the configured limit (KiB per second), from which
// a piece's first read reserves downloadRateLimit / 1024 KiB of `throttle`;
// `callTimeout`: the deadline of a call whose context has none.
PeerConnector NewGrpcPeerConnector(ChannelFactory channels, std::shared_ptr<common::throttle::RateLimiter> throttle,
                                   std::int64_t downloadRateLimit, std::chrono::nanoseconds callTimeout);

// Channels with TLS trusting the peer's certificate pool.
ChannelFactory TlsChannels(std::shared_ptr<service::certificate::ClientCertificateService> certs);

}  // namespace zv::p2p::client::peer::download
