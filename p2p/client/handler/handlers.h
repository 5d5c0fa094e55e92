// The peer's gRPC and HTTP handlers: the Download stream of
// ConsumerResource, through which a local program fetches a repository file
// through the peer network, and the HTTP ping. Each is built once and shared
// by every call; they hold nothing that changes after construction.
#pragma once

#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "file_consumer.grpc.pb.h"
#include "p2p/client/global/config/config.h"
#include "p2p/client/peer/download/send/send.h"
#include "p2p/client/service/key_service.h"
#include "p2p/client/network_probe/network_probe.h"
#include "random_file_provider.grpc.pb.h"
#include "p2p/common/auth/authentication.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/http/server/handler.h"
#include "platform/http/server/request.h"
#include "platform/http/server/response_writer.h"

namespace zv::p2p::client::handler {

namespace consumerpb = com::zorvik::p2p::v1::client;

// The name of a gRPC caller whose address the transport does not report.
inline constexpr const char* kUnknownRpcClient = "unknown-rpc-client";

// Where a Download of repository path `path` writes its copy: empty stays
// empty (the watch folder's own place for `path`); anything that would leave
// the watch folder (an absolute path, "..") is refused, and so is a target
// that is the watch folder's place of another repository path: that is the
// cached copy of a file the caller's path token does not cover.
zv::Result<std::string> ResolveDownloadTarget(const std::string& watch_folder, const std::string& target,
                                              const std::string& path);

// Download: checks the caller's "user-auth" path token against the sanitised
// path before anything else, then downloads the file (or joins its running
// download) and streams it to the caller in order. `ctx` is the server's
// lifetime context.
std::unique_ptr<consumerpb::ConsumerResource::Service> NewConsumerResource(
    const zv::Context& ctx, std::shared_ptr<config::ClientConfig> cfg,
    std::shared_ptr<peer::download::send::Service> sender, std::shared_ptr<service::KeyService> keys,
    std::shared_ptr<common::authentication::CommonAuthService> auth, std::shared_ptr<commons::log::Logger> logger);

// DownloadPiece of network tests: the pieces of this peer's seed file.
std::unique_ptr<com::zorvik::p2p::v1::common::RandomFileProvider::Service> NewRandomFileProvider(
    const zv::Context& ctx, std::shared_ptr<service::networkinspect::NetworkInspectPeerService> peer,
    std::shared_ptr<commons::log::Logger> logger);

// GET /api/v1/peer/ping: 200 "ok" as text/plain, no token checked.
void Ping(zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r);

// Lets only clients on this host (loopback addresses, also through a
// tunnel) through; others get 404, as if the routes were not there. Guards
// the runtime profiles, which carry no login of their own.
zv::platform::http::Middleware LocalClientsOnly();

}  // namespace zv::p2p::client::handler
