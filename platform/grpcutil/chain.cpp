#include "platform/grpcutil/chain.h"

#include "platform/grpcutil/metadata.h"

namespace zv::platform::grpcutil {
namespace {

struct Current {
  const grpc::ServerContextBase* call = nullptr;
  const zv::Context* ctx = nullptr;
};
thread_local Current g_current;

grpc::Status RunFrom(const std::vector<CallWrapper>& steps, std::size_t i, const zv::Context& ctx,
                     const CallInfo& call, const CallHandler& impl) {
  if (i == steps.size()) {
    const Current saved = g_current;
    g_current = {call.server_context, &ctx};
    grpc::Status st = impl(ctx);
    g_current = saved;
    return st;
  }
  return steps[i](ctx, call, [&](const zv::Context& next_ctx) { return RunFrom(steps, i + 1, next_ctx, call, impl); });
}

}  // namespace

grpc::Status WrapperChain::Run(const zv::Context& base, const CallInfo& call, const CallHandler& impl) const {
  const zv::Context ctx = call.server_context != nullptr ? CallContext(base, *call.server_context) : base;
  return RunFrom(steps_, 0, ctx, call, impl);
}

zv::Context CurrentCallContext(const grpc::ServerContextBase* call, const zv::Context& fallback) {
  if (g_current.ctx != nullptr && g_current.call == call) return *g_current.ctx;
  return fallback;
}

}  // namespace zv::platform::grpcutil
