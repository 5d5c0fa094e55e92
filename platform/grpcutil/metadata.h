// The incoming metadata of a gRPC call, carried in a zv::Context so that
// code below the handler reads it without knowing gRPC's server types.
// Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include "platform/context/context.h"

namespace zv::platform::grpcutil {

// Keys are lower case, as gRPC sends them; values in arrival order.
using Metadata = std::multimap<std::string, std::string>;

// A child of `ctx` carrying the call's client metadata.
zv::Context WithIncomingMetadata(const zv::Context& ctx, const grpc::ServerContext& call);
zv::Context WithIncomingMetadata(const zv::Context& ctx, Metadata md);

// A child of `parent` for one server call: the call's metadata, and its
// deadline when the client set one.
zv::Context CallContext(const zv::Context& parent, const grpc::ServerContext& call);

// The metadata carried by `ctx`, or nullptr when it carries none.
const Metadata* IncomingMetadata(const zv::Context& ctx);

// A child of `ctx` whose outgoing metadata (sent by calls prepared with
// PrepareClientContext) has `key: value` appended; earlier pairs stay.
zv::Context AppendToOutgoingMetadata(const zv::Context& ctx, std::string key, std::string value);

// The outgoing metadata carried by `ctx`, or nullptr when it carries none.
const Metadata* OutgoingMetadata(const zv::Context& ctx);

// Prepares a client call from `ctx`: its outgoing metadata, and its deadline
// or else `fallback` from now, so that no call waits for ever.
void PrepareClientContext(const zv::Context& ctx, grpc::ClientContext& call, std::chrono::nanoseconds fallback);

}  // namespace zv::platform::grpcutil
