#include "accessclient/router/router.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>

#include "accessclient/traceid_appender/traceid_appender.h"
#include "accessclient/utils/grpcutils/grpcutils.h"
#include "platform/format/format.h"

namespace zv::accessclient::router {

namespace {

constexpr auto kDialLimit = std::chrono::seconds(120);

class RouterServiceImpl final : public RouterService {
 public:
  RouterServiceImpl(std::string address, std::optional<models::TraceIdSupplier> supplier)
      : address_(std::move(address)), supplier_(std::move(supplier)) {}

  std::string GrpcAddress() const override { return address_; }

  Status RegisterService(const zv::Context& ctx, const registry::RegisterServiceRequest& req) override {
    return Call(ctx, [&](registry::ServiceResourceClient& stub, grpc::ClientContext* call) {
      registry::RegisterServiceResponse resp;
      return stub.RegisterService(call, req, &resp);
    });
  }

  Status UnregisterService(const zv::Context& ctx, const registry::UnregisterServiceRequest& req) override {
    return Call(ctx, [&](registry::ServiceResourceClient& stub, grpc::ClientContext* call) {
      registry::UnregisterServiceResponse resp;
      return stub.UnregisterService(call, req, &resp);
    });
  }

 private:
  template <class F>
  Status Call(const zv::Context& ctx, F&& invoke) {
    auto channel = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
    // Wait for the router, up to 120 s; a caller whose own deadline comes
    // sooner (the registration's 10 s) is not kept waiting past it.
    auto limit = zv::Context::Clock::now() + kDialLimit;
    if (auto d = ctx.Deadline()) limit = std::min(limit, *d);
    const auto sys_limit = std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               limit - zv::Context::Clock::now());
    if (!channel->WaitForConnected(sys_limit)) {
      const zv::Error why = ctx.Err().value_or(zv::ContextDeadlineExceeded());
      return Fail(zv::Errorf("failed dialing to Router grpc on %s: %+v", address_, why));
    }
    auto stub = registry::NewServiceResourceClient(channel);
    traceid_appender::CallContext call(
        traceid_appender::AppendTraceIdToOutgoingRequest(ctx, supplier_ ? &*supplier_ : nullptr));
    const grpc::Status status = invoke(*stub, call.get());
    if (!status.ok()) return Fail(utils::grpcutils::StatusToError(status));
    return Ok();
  }

  std::string address_;
  std::optional<models::TraceIdSupplier> supplier_;
};

}  // namespace

std::shared_ptr<RouterService> NewRouterService(std::string grpc_address,
                                                std::optional<models::TraceIdSupplier> supplier) {
  return std::make_shared<RouterServiceImpl>(std::move(grpc_address), std::move(supplier));
}

}  // namespace zv::accessclient::router
