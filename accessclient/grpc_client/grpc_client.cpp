#include "accessclient/grpc_client/grpc_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <mutex>
#include <string_view>

#include "accessclient/clientbase/clientbase.h"
#include "platform/strings/strings.h"

namespace zv::accessclient::grpc_client {

namespace {

namespace gx = grpc::experimental;

struct Binding {
  zv::Context lifecycle;
  AdminTokenFunc admin_token;
  std::optional<models::TraceIdSupplier> supplier;
  std::shared_ptr<join::JoinExecutor> executor;
  // Whether calls on the channel carry the admin token: only when it goes
  // to the access service's own host.
  bool carry_token = false;
};

// The host of "host:port", "[v6]:port" or a bare host.
std::string HostOfAuthority(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string() : platform::strings::ToLowerAscii(authority.substr(1, close - 1));
  }
  return platform::strings::ToLowerAscii(authority.substr(0, authority.find(':')));
}

// The host of a URL ("https://host:port/path"); empty when it has none.
std::string HostOfUrl(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  url.remove_prefix(scheme + 3);
  return HostOfAuthority(url.substr(0, url.find_first_of("/?#")));
}

// The host of a gRPC target ("host:port", "dns:///host:port", "ipv4:a:p").
std::string HostOfTarget(std::string_view target) {
  for (std::string_view prefix : {"dns:///", "dns:", "ipv4:", "ipv6:"}) {
    if (target.starts_with(prefix)) {
      target.remove_prefix(prefix.size());
      break;
    }
  }
  if (target.find("://") != std::string_view::npos || target.starts_with("unix:")) return "";
  return HostOfAuthority(target.substr(0, target.find(',')));
}

// Hands the refusal to the join executor, which rejoins on its own thread
// when the admin token itself is refused; the call does not wait.
void RejoinIfRequired(const Binding& b, const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAUTHENTICATED || !b.executor) return;
  if (auto st = b.executor->OnAdminTokenRefused(b.lifecycle, false); !st) {
    clientbase::Logger()->Errorf(b.lifecycle, "Failed performing rejoin: %+v", st.error());
  }
}

class AuthInterceptor final : public gx::Interceptor {
 public:
  explicit AuthInterceptor(std::shared_ptr<const Binding> b) : binding_(std::move(b)) {}
  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (binding_->carry_token &&
        methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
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
    // The target may come from an answer of the network: the admin token
    // goes only to the access service's own host from the configuration,
    // and over TLS when the access service is reached over https.
    auto creds = binding_->executor ? binding_->executor->GetCredentials() : nullptr;
    const std::string access_url =
        !creds ? std::string() : (creds->GetAccessUrl().empty() ? creds->GetBinMgrUrl() : creds->GetAccessUrl());
    const std::string access_host = HostOfUrl(access_url);
    auto binding = std::make_shared<Binding>(*binding_);
    binding->carry_token = !access_host.empty() && HostOfTarget(info->GrpcInfo) == access_host;
    auto channel_creds = platform::strings::ToLowerAscii(access_url).starts_with("https://") ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                                                   : grpc::InsecureChannelCredentials();
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 3600 * 1000);
    std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<AuthInterceptorFactory>(binding));
    auto channel = gx::CreateCustomChannelWithInterceptors(info->GrpcInfo, channel_creds, args, std::move(factories));
    if (!channel) return Fail(zv::Error("failed dialing access grpc on " + info->GrpcInfo));
    P().instance = std::make_shared<AccessGrpcClientImpl>(std::move(channel), std::move(binding));
    return P().instance;
  }

 private:
  std::shared_ptr<const Binding> binding_;
  ConnectionInfoFunc info_;
};

}  // namespace

std::shared_ptr<AccessGrpcClientProducer> NewAccessGrpcClientProducer(
    zv::Context lifecycle, AdminTokenFunc admin_token, ConnectionInfoFunc connection_info,
    std::optional<models::TraceIdSupplier> supplier, std::shared_ptr<join::JoinExecutor> executor) {
  auto binding = std::make_shared<const Binding>(
      Binding{std::move(lifecycle), std::move(admin_token), std::move(supplier), std::move(executor)});
  return std::make_shared<Producer>(std::move(binding), std::move(connection_info));
}

}  // namespace zv::accessclient::grpc_client
