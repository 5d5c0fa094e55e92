#include "router/service/grpc/localregistry/localregistry.h"

namespace zv::router::service::grpc::localregistry {
namespace {

class holder final : public GrpcHolder {
 public:
  explicit holder(registry::HandlerPtr registry) : registry_(std::move(registry)) {}
  ::zv::api::router::registry::ServiceResourceServer* LocalServiceRegistry() override { return &registry_; }
  ::zv::api::router::system::HealthResourceServer* SystemHealth() override { return &health_; }

 private:
  registry::serviceResourceServer registry_;
  system::healthResourceServer health_;
};

}  // namespace

GrpcHolderPtr NewGrpcHolder(registry::HandlerPtr registry) { return std::make_shared<holder>(std::move(registry)); }

}  // namespace zv::router::service::grpc::localregistry
