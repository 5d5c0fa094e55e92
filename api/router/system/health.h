// Whether the router's gRPC server answers: the messages, client and server
// side of HealthResource (generated from health.proto), reachable as
// zv::api::router::system.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "api/protoutil/goformat.h"
#include "api/router/system/health.grpc.pb.h"
#include "api/router/system/health.pb.h"

namespace com::zorvik::router::v1::system {

using HealthResourceClient = HealthResource::StubInterface;
// What the router implements: override Ping.
using HealthResourceServer = HealthResource::Service;

// A client of the router's health service over `conn`. Calls return the
// runtime's status unchanged; nothing is retried.
inline std::unique_ptr<HealthResourceClient> NewHealthResourceClient(
    std::shared_ptr<grpc::ChannelInterface> conn) {
  return HealthResource::NewStub(std::move(conn));
}

// Adds `impl`, which must outlive the server, to the server being built.
inline void RegisterHealthResourceServer(grpc::ServerBuilder& builder, HealthResourceServer* impl) {
  builder.RegisterService(impl);
}

using ::zv::api::protoutil::GoFormat;

}  // namespace com::zorvik::router::v1::system

namespace zv::api::router {
namespace system = ::com::zorvik::router::v1::system;
}  // namespace zv::api::router
