#include "accessclient/grpc_client/grpc_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <mutex>
#include <thread>

#include "accessclient/clientbase/clientbase.h"

namespace zv::accessclient::grpc_client {

namespace {

namespace gx = grpc::experimental;

struct Binding {
  zv::Context lifecycle;
  AdminTokenFunc admin_token;
  std::optional<models::TraceIdSupplier> supplier;
  std::shared_ptr<utils::join::JoinExecutor> executor;
};

void RejoinIfRequired(const Binding& b, const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAUTHENTICATED || !b.executor) return;
  std::thread([executor = b.executor, ctx = b.lifecycle] {
    auto st = executor->RejoinAndUpdateCredentials(ctx);
    if (!st) clientbase::Logger()->Errorf(ctx, "Failed performing rejoin: %+v", st.error());
  }).detach();
}

class AuthInterceptor final : public gx::Interceptor {
 public:
  explicit AuthInterceptor(std::shared_ptr<const Binding> b) : binding_(std::move(b)) {}
  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      const std::string token = binding_->admin_token ? binding_->admin_token() : std::string();
      methods->GetSendInitialMetadata()->emplace("authorization", "Bearer " + token);
    }
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::POST_RECV_STATUS)) {
      if (const grpc::Status* st = methods->GetRecvStatus()) RejoinIfRequired(*binding_, *st);
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<const Binding> binding_;
};

class AuthInterceptorFactory final : public gx::ClientInterceptorFactoryInterface {
 public:
  explicit AuthInterceptorFactory(std::shared_ptr<const Binding> b) : binding_(std::move(b)) {}
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo*) override { return new AuthInterceptor(binding_); }

 private:
  std::shared_ptr<const Binding> binding_;
};

class AccessGrpcClientImpl final : public AccessGrpcClient {
 public:
  AccessGrpcClientImpl(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<const Binding> binding)
      : channel_(std::move(channel)), binding_(std::move(binding)) {}
  std::shared_ptr<grpc::Channel> GetConnection() override { return channel_; }
  std::unique_ptr<traceid_appender::CallContext> NewCallContext(const zv::Context& ctx) override {
    return std::make_unique<traceid_appender::CallContext>(traceid_appender::AppendTraceIdToOutgoingRequest(
        ctx, binding_->supplier ? &*binding_->supplier : nullptr));
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<const Binding> binding_;
};

struct Process {
  std::mutex mu;
  std::shared_ptr<AccessGrpcClient> instance;
};
Process& P() {
  static auto* p = new Process();
  return *p;
}

class Producer final : public AccessGrpcClientProducer {
 public:
  Producer(std::shared_ptr<const Binding> binding, ConnectionInfoFunc info)
      : binding_(std::move(binding)), info_(std::move(info)) {}

  Status Close() override {
    std::lock_guard lock(P().mu);
    P().instance.reset();  // the channel closes when its last call ends
    return Ok();
  }

  Result<std::shared_ptr<AccessGrpcClient>> GetOrCreateGrpcClient() override {
    std::lock_guard lock(P().mu);
    if (P().instance) return P().instance;
    if (!info_) return Fail(zv::Error("no source of the access service's connection information"));
    auto info = info_(zv::Context::Background());
    if (!info) return Fail(info.error());
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 3600 * 1000);
    std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<AuthInterceptorFactory>(binding_));
    auto channel = gx::CreateCustomChannelWithInterceptors(info->GrpcInfo, grpc::InsecureChannelCredentials(), args,
                                                           std::move(factories));
    if (!channel) return Fail(zv::Error("failed dialing access grpc on " + info->GrpcInfo));
    P().instance = std::make_shared<AccessGrpcClientImpl>(std::move(channel), binding_);
    return P().instance;
  }

 private:
  std::shared_ptr<const Binding> binding_;
  ConnectionInfoFunc info_;
};

}  // namespace

std::shared_ptr<AccessGrpcClientProducer> NewAccessGrpcClientProducer(
    zv::Context lifecycle, AdminTokenFunc admin_token, ConnectionInfoFunc connection_info,
    std::optional<models::TraceIdSupplier> supplier, std::shared_ptr<utils::join::JoinExecutor> executor) {
  auto binding = std::make_shared<const Binding>(
      Binding{std::move(lifecycle), std::move(admin_token), std::move(supplier), std::move(executor)});
  return std::make_shared<Producer>(std::move(binding), std::move(connection_info));
}

}  // namespace zv::accessclient::grpc_client
