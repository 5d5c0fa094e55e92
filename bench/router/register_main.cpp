// Registers one service with a router's registry, as a node's service would
// at start; used by run.sh to put a backend behind the real router.
//   zv_bench_register HOST:PORT SERVICE_ID NODE_ID SERVICE_PORT MATCH [http1|http2 [REPLACE]]
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "api/router/registry/registry.h"

int main(int argc, char** argv) {
  namespace reg = ::zv::api::router::registry;
  if (argc < 6 || argc > 8) {
    std::cerr << "usage: zv_bench_register HOST:PORT SERVICE_ID NODE_ID SERVICE_PORT MATCH [http1|http2 [REPLACE]]\n";
    return 2;
  }
  const std::string protocol = argc > 6 ? argv[6] : "http1";
  reg::RegisterServiceRequest req;
  req.set_service_id(argv[2]);
  req.set_node_id(argv[3]);
  auto* ep = req.add_endpoints();
  ep->set_port(std::atoi(argv[4]));
  ep->set_protocol(protocol == "http2" ? reg::HTTP2 : reg::HTTP1);
  auto* path = ep->add_paths();
  path->set_match(argv[5]);
  if (argc > 7) path->set_replace(argv[7]);
  req.mutable_health_check_endpoint()->set_port(std::atoi(argv[4]));
  req.mutable_health_check_endpoint()->set_path("/");
  auto stub = reg::NewServiceResourceClient(grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
  grpc::Status st;
  // The router's gRPC server may still be starting.
  for (int attempt = 0; attempt < 60; ++attempt) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    reg::RegisterServiceResponse resp;
    st = stub->RegisterService(&call, req, &resp);
    if (st.ok() || st.error_code() == grpc::StatusCode::INVALID_ARGUMENT) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (!st.ok()) {
    std::cerr << "registration failed: " << st.error_message() << "\n";
    return 1;
  }
  return 0;
}
