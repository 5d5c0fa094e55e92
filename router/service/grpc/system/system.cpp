#include "router/service/grpc/system/system.h"

#include "router/utils/log/log.h"

namespace zv::router::service::grpc::system {

::grpc::Status healthResourceServer::Ping(::grpc::ServerContext*, const ::zv::api::router::system::PingRequest*,
                                          ::zv::api::router::system::PingResponse* response) {
  utils::log::logf(zv::Context::Background(), utils::log::Level::kDebug, "Received grpc ping request");
  response->set_message("OK");
  return ::grpc::Status::OK;
}

}  // namespace zv::router::service::grpc::system
