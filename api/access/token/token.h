// Issue, refresh, revoke, search and look up access tokens: the messages,
// enumeration tables and client of TokenResource (generated from
// token.proto), reachable as zv::api::access::token.
#pragma once

#include <grpcpp/channel.h>

#include <memory>

#include "api/access/token/token.grpc.pb.h"
#include "api/access/token/token.pb.h"
#include "api/protoutil/enum.h"
#include "api/protoutil/goformat.h"

namespace com::zorvik::access::v1::token {

using TokenResourceClient = TokenResource::StubInterface;

// A client of the service over `conn`. Calls return the runtime's status
// unchanged; nothing is retried.
inline std::unique_ptr<TokenResourceClient> NewTokenResourceClient(
    std::shared_ptr<grpc::ChannelInterface> conn) {
  return TokenResource::NewStub(std::move(conn));
}

// Number-to-name and name-to-number tables of the enumerations.
inline const ::zv::api::protoutil::EnumNameTable& OrderBy_Direction_name() {
  return ::zv::api::protoutil::EnumNames<OrderBy_Direction>();
}
inline const ::zv::api::protoutil::EnumValueTable& OrderBy_Direction_value() {
  return ::zv::api::protoutil::EnumValues<OrderBy_Direction>();
}
inline const ::zv::api::protoutil::EnumNameTable& OrderBy_ColumnOrder_name() {
  return ::zv::api::protoutil::EnumNames<OrderBy_ColumnOrder>();
}
inline const ::zv::api::protoutil::EnumValueTable& OrderBy_ColumnOrder_value() {
  return ::zv::api::protoutil::EnumValues<OrderBy_ColumnOrder>();
}

using ::zv::api::protoutil::GoFormat;

}  // namespace com::zorvik::access::v1::token

namespace zv::api::access {
namespace token = ::com::zorvik::access::v1::token;
}  // namespace zv::api::access
