// Heartbeats of a node's services and the platform topology: the messages,
// client and server side of ServiceRegistryResource (generated from
// serviceregistry.proto), reachable as zv::api::access::serviceregistry.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>

#include "api/access/serviceregistry/serviceregistry.grpc.pb.h"
#include "api/access/serviceregistry/serviceregistry.pb.h"
#include "api/protoutil/enum.h"
#include "api/protoutil/goformat.h"

namespace com::zorvik::access::v1::serviceregistry {

using ServiceRegistryResourceClient = ServiceRegistryResource::StubInterface;
// The heartbeat stream as the sender writes it: Write() each HeartbeatInfo,
// then WritesDone() and Finish() for the status; the one response is filled
// into the message given when the stream was opened.
using ServiceRegistryResource_SendHeartbeatClient = grpc::ClientWriterInterface<HeartbeatInfo>;

// Server side, for stand-ins of the access service.
using ServiceRegistryResourceServer = ServiceRegistryResource::Service;
using ServiceRegistryResource_SendHeartbeatServer = grpc::ServerReader<HeartbeatInfo>;

// A client of the service over `conn`. Calls return the runtime's status
// unchanged; nothing is retried.
inline std::unique_ptr<ServiceRegistryResourceClient> NewServiceRegistryResourceClient(
    std::shared_ptr<grpc::ChannelInterface> conn) {
  return ServiceRegistryResource::NewStub(std::move(conn));
}

inline const ::zv::api::protoutil::EnumNameTable& ServiceState_name() {
  return ::zv::api::protoutil::EnumNames<ServiceState>();
}
inline const ::zv::api::protoutil::EnumValueTable& ServiceState_value() {
  return ::zv::api::protoutil::EnumValues<ServiceState>();
}

using ::zv::api::protoutil::GoFormat;

}  // namespace com::zorvik::access::v1::serviceregistry

namespace zv::api::access {
namespace serviceregistry = ::com::zorvik::access::v1::serviceregistry;
}  // namespace zv::api::access
