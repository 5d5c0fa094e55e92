#include "router/server/grpc/grpcserver.h"

#include <arpa/inet.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/context/tasks.h"
#include "platform/format/format.h"
#include "platform/tracing/middleware.h"
#include "router/dao/model/localservice.h"
#include "router/utils/log/log.h"

namespace zv::router::server::grpc {
namespace {

namespace sr = ::zv::api::access::serviceregistry;
using service::health::healthmodel::Info;
using utils::log::Level;
using utils::log::logf;

// Why binding 127.0.0.1:port fails, for the start error (the gRPC builder
// does not tell).
zv::Error BindError(int port) {
  const std::string addr = zv::format::Sprintf("localhost:%d", port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zv::Errorf("listen tcp %s: %v", addr, zv::SystemError("socket", "", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) err = errno;
  ::close(fd);
  if (err == 0) return zv::Errorf("listen tcp %s: could not listen", addr);
  return zv::Errorf("listen tcp %s: bind: %s", addr, std::strerror(err));
}

class serverHandler final : public ServerHandler, public std::enable_shared_from_this<serverHandler> {
 public:
  serverHandler(int port, service::grpc::localregistry::GrpcHolderPtr services)
      : state_(state::NewServerState()), port_(port), grpcServices_(std::move(services)) {}

  zv::Result<bool> CheckIsRunning(const zv::Context& ctx) override {
    auto info = checkHealth(ctx);
    if (info.State == sr::HEALTHY) return true;
    return std::unexpected(zv::Error(info.Message));
  }

  const zv::Context& Done() const override { return done_.Done(); }

  zv::Status StartWithContext(const zv::Context& ctx) override {
    std::weak_ptr<serverHandler> weak = weak_from_this();
    {
      std::lock_guard lock(mu_);
      // Stop on a task of the context's owner: draining may take long, the
      // callback runs on the thread that cancels, and the stop may drop the
      // last reference, so the program's owner must wait for all of it.
      onCancel_ = ctx.OnDone([weak, ctx] {
        zv::Go(ctx, [weak, ctx] {
          if (auto self = weak.lock()) self->Stop(ctx);
        });
      });
    }
    return state_->Start(ctx, [this](const zv::Context& c) { return start(c); });
  }

  void Stop(const zv::Context& ctx) override {
    state_->Stop(ctx, [this](const zv::Context&) {
      std::unique_ptr<::grpc::Server> svr;
      std::thread serving;
      {
        std::lock_guard lock(mu_);
        svr = std::move(svr_);
        serving = std::move(serving_);
      }
      if (svr) svr->Shutdown();  // no new calls; waits for those in flight
      if (serving.joinable()) serving.join();
    });
    done_.CloseDoneChannel();
  }

  int Port() const override {
    std::lock_guard lock(mu_);
    return boundPort_ ? boundPort_ : port_;
  }

  const state::ServerState& State() const override { return *state_; }

  Info checkHealth(const zv::Context& ctx) override {
    if (!state_->IsRunning()) return {sr::UNHEALTHY, "gRPC server is not running"};
    const std::string addr = zv::format::Sprintf("localhost:%d", Port());
    auto channel = ::grpc::CreateChannel(addr, ::grpc::InsecureChannelCredentials());
    if (!channel) {
      const std::string msg = zv::format::Sprintf("failed dialing to grpc server on %s", addr);
      logf(ctx, Level::kDebug, "%s: %+v", msg, zv::Error("no channel"));
      return {sr::UNHEALTHY, msg};
    }
    auto client = ::zv::api::router::system::NewHealthResourceClient(channel);
    ::grpc::ClientContext call;
    if (auto deadline = ctx.Deadline()) {
      call.set_deadline(std::chrono::system_clock::now() + (*deadline - zv::Context::Clock::now()));
    }
    auto on_done = ctx.OnDone([&call] { call.TryCancel(); });
    ::zv::api::router::system::PingRequest req;
    ::zv::api::router::system::PingResponse resp;
    auto status = client->Ping(&call, req, &resp);
    if (!status.ok()) {
      const std::string msg = zv::format::Sprintf("failed pinging grpc server on %s", addr);
      logf(ctx, Level::kDebug, "%s: %+v", msg, zv::Error(status.error_message()));
      return {sr::UNHEALTHY, msg};
    }
    return {sr::HEALTHY, "OK"};
  }

 private:
  zv::Status start(const zv::Context& ctx) {
    const std::string addr = zv::format::Sprintf("localhost:%d", port_);
    ::grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    ::grpc::ServerBuilder builder;
    // Without this a second router could bind the same port unnoticed.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int selected = 0;
    builder.AddListeningPort(addr, ::grpc::InsecureServerCredentials(), &selected);
    builder.experimental().SetInterceptorCreators(platform::tracing::GrpcServerInterceptors());
    builder.RegisterService(grpcServices_->SystemHealth());
    builder.RegisterService(grpcServices_->LocalServiceRegistry());
    auto svr = builder.BuildAndStart();
    if (!svr || selected == 0) return zv::Fail(BindError(port_));
    const std::string bound = zv::format::Sprintf("localhost:%d", selected);
    std::lock_guard lock(mu_);
    boundPort_ = selected;
    svr_ = std::move(svr);
    ::grpc::Server* raw = svr_.get();
    serving_ = std::thread([raw, bound, ctx] {
      logf(ctx, Level::kDebug, "Grpc server listening on: %s", bound);
      raw->Wait();
      logf(ctx, Level::kDebug, "Grpc server stopped listening");
    });
    return zv::Ok();
  }

  state::ServerStatePtr state_;
  const int port_;
  service::grpc::localregistry::GrpcHolderPtr grpcServices_;
  mutable std::mutex mu_;
  std::unique_ptr<::grpc::Server> svr_;
  std::thread serving_;
  int boundPort_ = 0;
  zv::ContextCallback onCancel_;
  dao::model::DoneChannelHolder done_;
};

}  // namespace

ServerHandlerPtr NewServerHandler(int port, service::grpc::localregistry::GrpcHolderPtr services,
                                  const service::health::ServicePtr& health) {
  auto h = std::make_shared<serverHandler>(port, std::move(services));
  if (health) {
    std::weak_ptr<serverHandler> weak = h;
    health->AddHealthProvider([weak](const zv::Context& ctx) -> Info {
      if (auto self = weak.lock()) return self->checkHealth(ctx);
      return {sr::UNHEALTHY, "gRPC server is not running"};
    });
  }
  return h;
}

ServerHandlerPtr NewServerHandler(const appcontext::Context& app,
                                  service::grpc::localregistry::GrpcHolderPtr services,
                                  const service::health::ServicePtr& health) {
  return NewServerHandler(static_cast<int>(app.Config()->Get().Router.Entrypoints.GrpcPort), std::move(services),
                          health);
}

}  // namespace zv::router::server::grpc
