// A gRPC origin for the HTTP/2 load benchmark: the health service's Ping.
// Usage: gantry_bench_grpc_backend <port>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "api/router/system/health.h"

namespace sys = ::com::zorvik::router::v1::system;

class Health final : public sys::HealthResource::Service {
  grpc::Status Ping(grpc::ServerContext*, const sys::PingRequest*, sys::PingResponse* res) override {
    res->set_message("pong");
    return grpc::Status::OK;
  }
};

int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "18190";
  Health health;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + port, grpc::InsecureServerCredentials());
  builder.RegisterService(&health);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "cannot listen on " << port << "\n";
    return 1;
  }
  server->Wait();
}
