// An in-process gRPC server on an ephemeral loopback port, for tests.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>

#include <memory>
#include <vector>

namespace zv::api::protoutil::testing {

// Serves `services` (owned by the caller, who keeps them alive longer than
// the server) on 127.0.0.1 at a port the system picks. Shuts down on
// destruction.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::vector<grpc::Service*>& services);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // True when the server listens.
  bool ok() const { return server_ != nullptr && port_ > 0; }
  int port() const { return port_; }
  // A new plain-text channel to the server.
  std::shared_ptr<grpc::Channel> NewChannel() const;

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace zv::api::protoutil::testing
