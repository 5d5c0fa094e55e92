// The router's gRPC health ping (HealthResource): answers "OK" whenever the
// server is serving. Stateless; safe from any thread.
#pragma once

#include "api/router/system/health.h"

namespace zv::router::service::grpc::system {

class healthResourceServer final : public ::zv::api::router::system::HealthResourceServer {
 public:
  ::grpc::Status Ping(::grpc::ServerContext* context, const ::zv::api::router::system::PingRequest* request,
                      ::zv::api::router::system::PingResponse* response) override;
};

}  // namespace zv::router::service::grpc::system
