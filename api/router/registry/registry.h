// Registration of a node's services with its router: the messages, client
// and server side of ServiceResource (generated from registry.proto),
// reachable as zv::api::router::registry.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "api/protoutil/enum.h"
#include "api/protoutil/goformat.h"
#include "api/router/registry/registry.grpc.pb.h"
#include "api/router/registry/registry.pb.h"

namespace com::zorvik::router::v1::registry {

using ServiceResourceClient = ServiceResource::StubInterface;
// What the router implements: override RegisterService and
// UnregisterService.
using ServiceResourceServer = ServiceResource::Service;

// A client of the router's registry over `conn`. Calls return the runtime's
// status unchanged; nothing is retried.
inline std::unique_ptr<ServiceResourceClient> NewServiceResourceClient(
    std::shared_ptr<grpc::ChannelInterface> conn) {
  return ServiceResource::NewStub(std::move(conn));
}

// Adds `impl`, which must outlive the server, to the server being built.
inline void RegisterServiceResourceServer(grpc::ServerBuilder& builder,
                                          ServiceResourceServer* impl) {
  builder.RegisterService(impl);
}

inline const ::zv::api::protoutil::EnumNameTable& EndpointProtocol_name() {
  return ::zv::api::protoutil::EnumNames<EndpointProtocol>();
}
inline const ::zv::api::protoutil::EnumValueTable& EndpointProtocol_value() {
  return ::zv::api::protoutil::EnumValues<EndpointProtocol>();
}

using ::zv::api::protoutil::GoFormat;

}  // namespace com::zorvik::router::v1::registry

namespace zv::api::router {
namespace registry = ::com::zorvik::router::v1::registry;
}  // namespace zv::api::router
