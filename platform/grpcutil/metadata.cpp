#include "platform/grpcutil/metadata.h"

namespace zv::platform::grpcutil {
namespace {
const zv::ContextKey<Metadata> kIncoming{"grpc-incoming-metadata"};
const zv::ContextKey<Metadata> kOutgoing{"grpc-outgoing-metadata"};
}

zv::Context WithIncomingMetadata(const zv::Context& ctx, const grpc::ServerContext& call) {
  Metadata md;
  for (const auto& [k, v] : call.client_metadata()) md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return WithIncomingMetadata(ctx, std::move(md));
}

zv::Context WithIncomingMetadata(const zv::Context& ctx, Metadata md) { return ctx.WithValue(kIncoming, std::move(md)); }

zv::Context CallContext(const zv::Context& parent, const grpc::ServerContext& call) {
  zv::Context ctx = WithIncomingMetadata(parent, call);
  const auto deadline = call.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return ctx;
  const auto left = deadline - std::chrono::system_clock::now();
  // The cancel function is dropped on purpose: the child ends at its deadline
  // or with its parent, and holds nothing else.
  return zv::WithTimeout(ctx, std::chrono::duration_cast<zv::Context::Clock::duration>(left)).first;
}

const Metadata* IncomingMetadata(const zv::Context& ctx) { return ctx.Value(kIncoming); }

zv::Context AppendToOutgoingMetadata(const zv::Context& ctx, std::string key, std::string value) {
  Metadata md;
  if (const Metadata* earlier = OutgoingMetadata(ctx)) md = *earlier;
  md.emplace(std::move(key), std::move(value));
  return ctx.WithValue(kOutgoing, std::move(md));
}

const Metadata* OutgoingMetadata(const zv::Context& ctx) { return ctx.Value(kOutgoing); }

void PrepareClientContext(const zv::Context& ctx, grpc::ClientContext& call, std::chrono::nanoseconds fallback) {
  if (const Metadata* md = OutgoingMetadata(ctx)) {
    for (const auto& [k, v] : *md) call.AddMetadata(k, v);
  }
  auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(fallback);
  if (auto deadline = ctx.Deadline()) {
    left = std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - zv::Context::Clock::now());
  }
  call.set_deadline(std::chrono::system_clock::now() + left);
}

}  // namespace zv::platform::grpcutil
