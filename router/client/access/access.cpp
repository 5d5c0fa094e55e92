#include "router/client/access/access.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "api/access/serviceregistry/topology.h"
#include "commons/utils/jobutil/jobutil.h"
#include "platform/format/format.h"
#include "platform/tracing/middleware.h"
#include "router/utils/tracing/tracing.h"
#include "router/utils/log/log.h"
#include "platform/context/tasks.h"

namespace zv::router::client::access {
namespace {

using utils::log::Level;
using utils::log::logf;

namespace sr = api::access::serviceregistry;

// The one outcome of closing a heartbeat stream, shared with the task that
// waits for the response so that a time-out can leave it behind.
struct CloseState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
};

class AccessClient final : public Client, public std::enable_shared_from_this<AccessClient> {
 public:
  AccessClient(const utils::configmodel::Config& config, const join::Response& joined,
               std::shared_ptr<join::Executor> executor, std::shared_ptr<httpclient::Holder> http,
               ClientOptions options)
      : internal_port_(config.Router.Entrypoints.InternalPort),
        creation_timeout_(std::chrono::seconds(config.Shared.Security.BootstrapKeysReadTimeoutSecs)),
        close_timeout_(std::max<std::chrono::nanoseconds>(config.Router.Topology.Local.HealthCheck.Interval,
                                                         std::chrono::seconds(3))),
        http_(std::move(http)),
        request_timeout_(config.Router.ServiceRegistry.RequestTimeout),
        admin_token_(joined.AdminToken),
        access_base_url_(config.Router.ServiceRegistry.Url),
        tls_enabled_(joined.Tls.Enabled),
        tls_minimal_version_(joined.Tls.TlsMinimalVersion),
        executor_(std::move(executor)),
        options_(options) {}

  void Close() override {
    std::lock_guard lock(mu_);
    http_.reset();
  }

  std::string GetTlsMinimalVersion() const override { return tls_minimal_version_; }

  bool TlsEnabled() const override {
    if (tls_enabled_) return true;
    const char* env = std::getenv("ZV_ROUTER_TEST_TLS_ENABLED");
    return env != nullptr && std::string_view(env) == "true";
  }

  zv::Result<Topology> GetTopology(const zv::Context& ctx) override {
    std::shared_ptr<httpclient::Holder> http;
    std::string token;
    {
      std::lock_guard lock(mu_);
      http = http_;
      token = admin_token_;
    }
    if (!http) return std::unexpected(zv::Error("access client is closed", zv::ErrorKind::kClosed));
    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = access_base_url_ + "/api/v1/topology";
    req.headers.Set("Authorization", "Bearer " + token);
    auto [req_ctx, cancel] =
        zv::WithTimeout(ctx, std::chrono::duration_cast<zv::Context::Clock::duration>(request_timeout_));
    auto resp = http->Do(req_ctx, std::move(req));
    cancel();
    if (!resp) return std::unexpected(resp.error());
    if (resp->status == 200) {
      auto info = sr::ParseTopology(resp->body);
      if (!info) return std::unexpected(zv::Errorf("failed unmarshalling response json: %v", info.error()));
      Topology out;
      out.Services.assign(info->services().begin(), info->services().end());
      return out;
    }
    if (resp->status == 401) StartRejoin(ctx, StatusText(resp->status));
    return std::unexpected(zv::Errorf("bad response status: %s", StatusText(resp->status)));
  }

  zv::Status SendHeartbeat(const zv::Context& ctx, const HeartbeatInfo& heartbeat) override {
    const std::string address = zv::format::Sprintf("localhost:%d", internal_port_);
    logf(ctx, Level::kDebug, "Creating gRPC connection with address: '%s'", address);
    auto channel = Dial(ctx, address);
    if (!channel) return zv::Fail(channel.error());

    std::optional<zv::Error> failure;
    {
      logf(ctx, Level::kTrace, "initClient");
      auto stub = sr::NewServiceRegistryResourceClient(*channel);
      auto call = std::make_shared<grpc::ClientContext>();
      call->AddMetadata("authorization", "Bearer " + CurrentToken());
      // The channel's client interceptor sends a child of the caller's span.
      platform::tracing::BindClientSpan(*call, ctx);
      // The caller's context bounds the stream.
      auto on_done = ctx.OnDone([call] { call->TryCancel(); });
      auto response = std::make_shared<sr::SendHeartbeatResponse>();
      std::shared_ptr<sr::ServiceRegistryResource_SendHeartbeatClient> stream(
          stub->SendHeartbeat(call.get(), response.get()));
      logf(ctx, Level::kTrace, "initClient - client initialized");
      if (!stream->Write(heartbeat)) failure = zv::Errorf("sending heartbeat failed: %v", "stream closed by peer");
      if (auto err = CloseStream(ctx, call, stream, response)) failure = std::move(err);
    }
    logf(ctx, Level::kDebug, "Closing gRPC connection to Access");
    if (failure) return zv::Fail(*failure);
    return zv::Ok();
  }

 private:
  std::string CurrentToken() {
    std::lock_guard lock(mu_);
    return admin_token_;
  }

  zv::Result<std::shared_ptr<grpc::Channel>> Dial(const zv::Context& ctx, const std::string& address) {
    auto [dial_ctx, cancel] =
        zv::WithTimeout(ctx, std::chrono::duration_cast<zv::Context::Clock::duration>(creation_timeout_));
    auto attempt = [address](const zv::Context& c) -> zv::Result<std::shared_ptr<grpc::Channel>> {
      grpc::ChannelArguments args;
      // A fresh connection per heartbeat: never share a subchannel.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
          address, grpc::InsecureChannelCredentials(), args, platform::tracing::GrpcClientInterceptors());
      auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(1);
      if (auto d = c.Deadline()) {
        const auto left = *d - zv::Context::Clock::now();
        deadline = std::min(deadline, std::chrono::system_clock::now() +
                                          std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
      }
      if (!channel->WaitForConnected(deadline)) return std::unexpected(zv::Error("connection is not ready"));
      return channel;
    };
    auto channel = commons::utils::jobutil::RetryWithContext(dial_ctx, utils::log::CommonLogger(), "Dial Access gRPC",
                                                             options_.dial_retry_wait, attempt);
    cancel();
    if (!channel) {
      return std::unexpected(
          zv::Errorf("could not create gRPC connection with address '%s': %v", address, channel.error()));
    }
    return *channel;
  }

  std::optional<zv::Error> CloseStream(const zv::Context& ctx, std::shared_ptr<grpc::ClientContext> call,
                                       std::shared_ptr<sr::ServiceRegistryResource_SendHeartbeatClient> stream,
                                       std::shared_ptr<sr::SendHeartbeatResponse> response) {
    logf(ctx, Level::kTrace, "Closing heartbeat client");
    if (auto err = ctx.Err()) {
      logf(ctx, Level::kTrace,
           "Provided context already done (context err: %v), closing heartbeat client using dedicated context", *err);
    }
    auto state = std::make_shared<CloseState>();
    zv::Go(ctx, [state, call, stream, response] {
      stream->WritesDone();
      grpc::Status st = stream->Finish();
      std::lock_guard lock(state->mu);
      state->status = st;
      state->done = true;
      state->cv.notify_all();
    });
    std::optional<zv::Error> err;
    {
      std::unique_lock lock(state->mu);
      if (!state->cv.wait_for(lock, close_timeout_, [&] { return state->done; })) {
        err = zv::Error("closing heartbeat client and waiting for response timed-out");
      } else if (!state->status.ok()) {
        err = zv::Errorf("rpc error: code = %d desc = %s", static_cast<int>(state->status.error_code()),
                         state->status.error_message());
      }
    }
    if (err) {
      call->TryCancel();  // ends an abandoned wait
      logf(ctx, Level::kDebug, "Calling heartbeat client's CloseAndRecv (with timeout of %v) finished with an error: %v",
           zv::format::Duration(close_timeout_), *err);
      return zv::Errorf("failed closing Access grpc client: %+v", *err);
    }
    logf(ctx, Level::kTrace, "Closing heartbeat client finished successfully");
    return std::nullopt;
  }

  // Starts a rejoin unless one is running: refusals during a rejoin share it.
  // The decision is taken here, by the refused reader, so that a task that
  // starts late cannot begin a second rejoin for the same refusal.
  void StartRejoin(const zv::Context& ctx, const std::string& status) {
    {
      std::lock_guard lock(rejoin_mu_);
      if (rejoin_running_) return;
      rejoin_running_ = true;
    }
    auto self = shared_from_this();
    zv::Go(ctx, [self, ctx, status] {
      logf(ctx, Level::kInfo, "bad response: # %s, trying to rejoin", status);
      if (auto joined = self->executor_->Rejoin(ctx)) {
        std::lock_guard lock(self->mu_);
        self->admin_token_ = joined->AdminToken;
      }
      // No cool-down: the next refusal may start a new rejoin.
      std::lock_guard lock(self->rejoin_mu_);
      self->rejoin_running_ = false;
    });
  }

  const std::int64_t internal_port_;
  const std::chrono::nanoseconds creation_timeout_;
  const std::chrono::nanoseconds close_timeout_;
  mutable std::mutex mu_;  // guards http_ and admin_token_
  std::shared_ptr<httpclient::Holder> http_;
  const std::chrono::nanoseconds request_timeout_;
  std::string admin_token_;
  const std::string access_base_url_;
  const bool tls_enabled_;
  const std::string tls_minimal_version_;
  const std::shared_ptr<join::Executor> executor_;
  const ClientOptions options_;
  std::mutex rejoin_mu_;
  bool rejoin_running_ = false;
};

}  // namespace

std::string StatusText(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {200, "OK"},           {400, "Bad Request"},         {401, "Unauthorized"},
      {403, "Forbidden"},    {404, "Not Found"},           {409, "Conflict"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " status code " + std::to_string(status);
}

std::shared_ptr<Client> NewClient(const utils::configmodel::Config& config, const join::Response& joined,
                                  std::shared_ptr<join::Executor> executor,
                                  std::shared_ptr<httpclient::Holder> http, ClientOptions options) {
  return std::make_shared<AccessClient>(config, joined, std::move(executor), std::move(http), options);
}

}  // namespace zv::router::client::access
