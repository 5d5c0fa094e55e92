// The provider side of the piece protocol: GetMetaInfo and the streamed
// GetPiece over a file service, behind the path-token check and the work
// tokens. One handler serves every call of a program; safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "file_provider.grpc.pb.h"
#include "p2p/common/auth/authentication.h"
#include "p2p/common/config/config.h"
#include "p2p/common/serving/file_service.h"
#include "p2p/common/store/store.h"

namespace zv::p2p::common::handler {

namespace pb = com::zorvik::p2p::v1::client;

// The answer to GetMetaInfo: one Meta per piece of non-zero size, its size
// present only when it differs from 2 MiB; in map order.
pb::GetMetaInfoResponse PrepareMetaInfo(const std::map<std::int64_t, store::MetaPiece>& pieces,
                                        const std::string& checksum);

// The gRPC service. Calls run under `ctx` (the server's lifetime context)
// with the call's metadata and deadline.
std::unique_ptr<pb::ProviderResource::Service> NewFileProviderResource(
    const zv::Context& ctx, std::shared_ptr<const config::CommonConfig> cfg, config::LoggerBearer& loggers,
    std::shared_ptr<file::FileService> files, std::shared_ptr<authentication::CommonAuthService> auth);

}  // namespace zv::p2p::common::handler
