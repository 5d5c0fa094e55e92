// Token verification by the access service: the messages and the client of
// AuthenticationResource (generated from authentication.proto), reachable as
// zv::api::access::authentication. Messages are plain values; the client
// keeps nothing but the connection and may serve concurrent calls.
#pragma once

#include <grpcpp/channel.h>

#include <memory>

#include "api/access/authentication/authentication.grpc.pb.h"
#include "api/access/authentication/authentication.pb.h"
#include "api/protoutil/goformat.h"

namespace com::zorvik::access::v1::authentication {

using AuthenticationResourceClient = AuthenticationResource::StubInterface;

// A client of the service over `conn`. Calls return the runtime's status
// unchanged; nothing is retried.
inline std::unique_ptr<AuthenticationResourceClient> NewAuthenticationResourceClient(
    std::shared_ptr<grpc::ChannelInterface> conn) {
  return AuthenticationResource::NewStub(std::move(conn));
}

using ::zv::api::protoutil::GoFormat;

}  // namespace com::zorvik::access::v1::authentication

namespace zv::api::access {
namespace authentication = ::com::zorvik::access::v1::authentication;
}  // namespace zv::api::access
