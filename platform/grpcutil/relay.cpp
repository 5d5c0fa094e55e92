#include "platform/grpcutil/relay.h"

#include <grpcpp/client_context.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include <thread>

namespace zv::platform::grpcutil {
namespace {

using Bytes = grpc::ByteBuffer;
using ServerStream = grpc::ServerReaderWriter<Bytes, Bytes>;

}  // namespace

RelayService::RelayService(std::shared_ptr<grpc::Channel> target, std::vector<std::string> methods,
                           std::shared_ptr<const WrapperChain> chain, zv::Context base,
                           std::chrono::milliseconds timeout)
    : target_(std::move(target)), chain_(std::move(chain)), base_(std::move(base)), timeout_(timeout) {
  for (const auto& m : methods) {
    // The method object keeps a pointer to its name: the text must live as
    // long as the service, which the handler's copy does.
    auto name = std::make_shared<const std::string>(m);
    AddMethod(new grpc::internal::RpcServiceMethod(
        name->c_str(), grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<RelayService, Bytes, Bytes>(
            [name](RelayService* self, grpc::ServerContext* ctx, ServerStream* stream) {
              return self->Relay(*name, ctx, stream);
            },
            this)));
  }
}

grpc::Status RelayService::Relay(const std::string& method, grpc::ServerContext* server_ctx, ServerStream* stream) {
  CallInfo call{method, true, true, server_ctx, nullptr};
  return chain_->Run(base_, call, [&](const zv::Context& ctx) -> grpc::Status {
    grpc::ClientContext client_ctx;
    auto deadline = std::chrono::system_clock::now() + timeout_;
    if (server_ctx->deadline() < deadline) deadline = server_ctx->deadline();
    client_ctx.set_deadline(deadline);
    // A cancelled caller or an ended context cancels the relayed call.
    auto on_done = ctx.OnDone([&client_ctx] { client_ctx.TryCancel(); });
    const grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
    std::unique_ptr<grpc::ClientReaderWriter<Bytes, Bytes>> upstream(
        grpc::internal::ClientReaderWriterFactory<Bytes, Bytes>::Create(target_.get(), rpc, &client_ctx));
    std::thread answers([&] {
      Bytes msg;
      while (upstream->Read(&msg)) {
        if (!stream->Write(msg)) {
          client_ctx.TryCancel();
          break;
        }
      }
    });
    Bytes msg;
    bool cancelled = false;
    while (stream->Read(&msg)) {
      if (server_ctx->IsCancelled()) {
        cancelled = true;
        break;
      }
      if (!upstream->Write(msg)) break;
    }
    if (cancelled) client_ctx.TryCancel();
    upstream->WritesDone();
    answers.join();
    grpc::Status st = upstream->Finish();
    on_done.Reset();
    return st;
  });
}

}  // namespace zv::platform::grpcutil
