// A gRPC service that passes chosen methods on, as raw bytes, to another
// channel (an in-process server, a leader), each call through a
// WrapperChain first, so that what the target serves is guarded like the
// services of this server. Both directions are relayed as they come; the
// target's status and trailing metadata end the call.
//
// Register it on a synchronous server like any service. Each relayed call
// uses its handler thread and one more for the target's answers, joined
// before the call ends. Safe for concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "platform/context/context.h"
#include "platform/grpcutil/chain.h"

namespace zv::platform::grpcutil {

class RelayService final : public grpc::Service {
 public:
  // Relays each of `methods` ("/package.Service/Method", treated as
  // bidirectional streams) to `target`. `base` is the parent context of the
  // calls; `timeout` bounds a call that carries no deadline of its own.
  RelayService(std::shared_ptr<grpc::Channel> target, std::vector<std::string> methods,
               std::shared_ptr<const WrapperChain> chain, zv::Context base,
               std::chrono::milliseconds timeout = std::chrono::minutes(5));

 private:
  grpc::Status Relay(const std::string& method, grpc::ServerContext* server_ctx,
                     grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream);

  std::shared_ptr<grpc::Channel> target_;
  std::shared_ptr<const WrapperChain> chain_;
  zv::Context base_;
  std::chrono::milliseconds timeout_;
};

}  // namespace zv::platform::grpcutil
