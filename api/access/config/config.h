// Platform configuration entries: the messages, enumeration tables, client
// and server side of PlatformConfigResource (generated from
// platform_config.proto), reachable as zv::api::access::config.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>

#include "api/access/config/platform_config.grpc.pb.h"
#include "api/access/config/platform_config.pb.h"
#include "api/protoutil/enum.h"
#include "api/protoutil/goformat.h"

namespace com::zorvik::access::v1::config {

using PlatformConfigResourceClient = PlatformConfigResource::StubInterface;
// The change stream as its receiver reads it: Read() until it returns false,
// then Finish() for the status that ended the stream.
using PlatformConfigResource_OnConfigAffectedClient =
    grpc::ClientReaderInterface<AffectedConfigsResponse>;

// Server side, for stand-ins of the access service.
using PlatformConfigResourceServer = PlatformConfigResource::Service;
using PlatformConfigResource_OnConfigAffectedServer = grpc::ServerWriter<AffectedConfigsResponse>;

// A client of the service over `conn`. Calls return the runtime's status
// unchanged; nothing is retried.
inline std::unique_ptr<PlatformConfigResourceClient> NewPlatformConfigResourceClient(
    std::shared_ptr<grpc::ChannelInterface> conn) {
  return PlatformConfigResource::NewStub(std::move(conn));
}

inline const ::zv::api::protoutil::EnumNameTable& ConfigUpdateType_name() {
  return ::zv::api::protoutil::EnumNames<ConfigUpdateType>();
}
inline const ::zv::api::protoutil::EnumValueTable& ConfigUpdateType_value() {
  return ::zv::api::protoutil::EnumValues<ConfigUpdateType>();
}

using ::zv::api::protoutil::GoFormat;

}  // namespace com::zorvik::access::v1::config

namespace zv::api::access {
namespace config = ::com::zorvik::access::v1::config;
}  // namespace zv::api::access
