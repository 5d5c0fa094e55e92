// Permissions and the stream of notices of changed permissions: the
// messages, enumeration tables, client and server side of PermissionResource
// (generated from permission.proto), reachable as
// zv::api::access::permission.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>

#include "api/access/permission/permission.grpc.pb.h"
#include "api/access/permission/permission.pb.h"
#include "api/protoutil/enum.h"
#include "api/protoutil/goformat.h"

namespace com::zorvik::access::v1::permission {

using PermissionResourceClient = PermissionResource::StubInterface;
// Server streams as their receivers read them: Read() until it returns
// false, then Finish() for the status that ended the stream.
using PermissionResource_OnPermissionsAffectedClient =
    grpc::ClientReaderInterface<AffectedEntitiesResponse>;
using PermissionResource_ListPermissionsStreamClient =
    grpc::ClientReaderInterface<ListPermissionsStreamResponse>;

// Server side, for stand-ins of the access service.
using PermissionResourceServer = PermissionResource::Service;
using PermissionResource_OnPermissionsAffectedServer = grpc::ServerWriter<AffectedEntitiesResponse>;
using PermissionResource_ListPermissionsStreamServer =
    grpc::ServerWriter<ListPermissionsStreamResponse>;

// A client of the service over `conn`. Calls return the runtime's status
// unchanged; nothing is retried.
inline std::unique_ptr<PermissionResourceClient> NewPermissionResourceClient(
    std::shared_ptr<grpc::ChannelInterface> conn) {
  return PermissionResource::NewStub(std::move(conn));
}

// Number-to-name and name-to-number tables. Names match exactly: there is
// no entry for "repo".
inline const ::zv::api::protoutil::EnumNameTable& ResourceType_name() {
  return ::zv::api::protoutil::EnumNames<ResourceType>();
}
inline const ::zv::api::protoutil::EnumValueTable& ResourceType_value() {
  return ::zv::api::protoutil::EnumValues<ResourceType>();
}
inline const ::zv::api::protoutil::EnumNameTable& Action_name() {
  return ::zv::api::protoutil::EnumNames<Action>();
}
inline const ::zv::api::protoutil::EnumValueTable& Action_value() {
  return ::zv::api::protoutil::EnumValues<Action>();
}
inline const ::zv::api::protoutil::EnumNameTable& Direction_name() {
  return ::zv::api::protoutil::EnumNames<Direction>();
}
inline const ::zv::api::protoutil::EnumValueTable& Direction_value() {
  return ::zv::api::protoutil::EnumValues<Direction>();
}
inline const ::zv::api::protoutil::EnumNameTable& AffectedEntitiesType_name() {
  return ::zv::api::protoutil::EnumNames<AffectedEntitiesType>();
}
inline const ::zv::api::protoutil::EnumValueTable& AffectedEntitiesType_value() {
  return ::zv::api::protoutil::EnumValues<AffectedEntitiesType>();
}

using ::zv::api::protoutil::GoFormat;

}  // namespace com::zorvik::access::v1::permission

namespace zv::api::access {
namespace permission = ::com::zorvik::access::v1::permission;
}  // namespace zv::api::access
