#include "accessclient/traceid_appender/traceid_appender.h"

#include <chrono>

namespace zv::accessclient::traceid_appender {

namespace {
inline const zv::ContextKey<OutgoingMetadata> kOutgoingMetadata{"grpc-outgoing-metadata"};
}

OutgoingMetadata FromOutgoingContext(const zv::Context& ctx) {
  const OutgoingMetadata* md = ctx.Value(kOutgoingMetadata);
  return md == nullptr ? OutgoingMetadata{} : *md;
}

zv::Context AppendToOutgoingContext(const zv::Context& ctx, std::string key, std::string value) {
  OutgoingMetadata md = FromOutgoingContext(ctx);
  md.emplace_back(std::move(key), std::move(value));
  return ctx.WithValue(kOutgoingMetadata, std::move(md));
}

zv::Context AppendTraceIdToOutgoingRequest(const zv::Context& ctx, const models::TraceIdSupplier* supplier) {
  if (supplier == nullptr || !supplier->Extract || supplier->OutgoingHeader.empty()) return ctx;
  std::string id = supplier->Extract(ctx);
  if (id.empty()) return ctx;
  return AppendToOutgoingContext(ctx, supplier->OutgoingHeader, std::move(id));
}

CallContext::CallContext(const zv::Context& ctx) : client_(std::make_unique<grpc::ClientContext>()) {
  for (const auto& [k, v] : FromOutgoingContext(ctx)) client_->AddMetadata(k, v);
  if (auto deadline = ctx.Deadline()) {
    const auto left = *deadline - zv::Context::Clock::now();
    client_->set_deadline(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  target_ = std::make_shared<CancelTarget>();
  target_->call = client_.get();
  on_done_ = ctx.OnDone([target = target_] {
    std::lock_guard lock(target->mu);
    if (target->call != nullptr) target->call->TryCancel();
  });
}

CallContext::~CallContext() {
  {
    std::lock_guard lock(target_->mu);
    target_->call = nullptr;
  }
  on_done_.Reset();
}

}  // namespace zv::accessclient::traceid_appender
