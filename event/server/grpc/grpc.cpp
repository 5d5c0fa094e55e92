#include "event/server/grpc/grpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "event/utils/log/log.h"
#include "event/utils/tracing/tracing.h"
#include "platform/grpcutil/metadata.h"
#include "platform/grpcutil/relay.h"
#include "platform/tracing/span.h"

namespace zv::event::server::grpc {
namespace {

using platform::grpcutil::CallHandler;
using platform::grpcutil::CallInfo;
using platform::grpcutil::CallWrapper;
using platform::grpcutil::WrapperChain;

// Bounds the threads serving calls.
constexpr int kMaxServerThreads = 256;
inline constexpr char kReflectionMethod[] = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// Reflection on one builder only. Linking the reflection library registers
// its plugin for every builder of the process, unguarded: the served
// builder drops it, the in-process one keeps exactly one.
class ReflectionOption final : public ::grpc::ServerBuilderOption {
 public:
  explicit ReflectionOption(bool enabled) : enabled_(enabled) {}
  void UpdateArguments(::grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<::grpc::ServerBuilderPlugin>>* plugins) override {
    const std::string name = ::grpc::reflection::ProtoServerReflectionPlugin().name();
    std::erase_if(*plugins, [&](const auto& p) { return p->name() == name; });
    if (enabled_) plugins->push_back(std::make_unique<::grpc::reflection::ProtoServerReflectionPlugin>());
  }

 private:
  bool enabled_;
};

// The event API, each method run through the chain around `impl`.
class WrappedEventResource final : public pb::EventResource::Service {
 public:
  WrappedEventResource(std::shared_ptr<const WrapperChain> chain, zv::Context base,
                       std::shared_ptr<pb::EventResource::Service> impl)
      : chain_(std::move(chain)), base_(std::move(base)), impl_(std::move(impl)) {}

  ::grpc::Status PostEvent(::grpc::ServerContext* call, const pb::Event* req, pb::PostEventReport* resp) override {
    CallInfo info{"/com.zorvik.event.v1.event.EventResource/PostEvent", false, false, call, req};
    return chain_->Run(base_, info, [&](const zv::Context&) { return impl_->PostEvent(call, req, resp); });
  }
  ::grpc::Status PostEvents(::grpc::ServerContext* call, ::grpc::ServerReader<pb::Event>* reader,
                            pb::PostEventReport* resp) override {
    CallInfo info{"/com.zorvik.event.v1.event.EventResource/PostEvents", true, false, call, nullptr};
    return chain_->Run(base_, info, [&](const zv::Context&) { return impl_->PostEvents(call, reader, resp); });
  }

 private:
  std::shared_ptr<const WrapperChain> chain_;
  zv::Context base_;
  std::shared_ptr<pb::EventResource::Service> impl_;
};

CallWrapper Tracing() {
  return [](const zv::Context& ctx, const CallInfo&, const CallHandler& next) {
    std::optional<platform::tracing::SpanContext> parent;
    if (const auto* md = platform::grpcutil::IncomingMetadata(ctx)) {
      auto it = md->find(platform::tracing::kTraceHeader);
      if (it != md->end()) parent = platform::tracing::ParseSpanContext(it->second);
    }
    return next(platform::tracing::ContextWithSpan(ctx, platform::tracing::NewSpan(parent)));
  };
}

CallWrapper TraceId(std::shared_ptr<commons::log::Logger> logger) {
  return [logger](const zv::Context& ctx, const CallInfo&, const CallHandler& next) {
    return next(utils::tracing::WithSpanTexts(ctx, *logger, true));
  };
}

CallWrapper RequestLog(std::shared_ptr<commons::log::Logger> logger, std::shared_ptr<commons::log::Logger> requests) {
  return [logger, requests](const zv::Context& ctx, const CallInfo& call, const CallHandler& next) {
    const bool unary = !call.client_streaming && !call.server_streaming;
    if (unary) {
      // The request's text only when it is written: it costs as much as the call.
      if (logger->Enabled(commons::log::Level::kTrace)) {
        logger->Tracefc(ctx, "GRPC processing start: %s",
                        utils::log::Loggable(call.request ? call.request->ShortDebugString() : ""));
      }
    } else {
      logger->Tracefc(ctx, "GRPC stream processing start: %v", call.method);
    }
    utils::log::GrpcLoggableRequest::Fields f;
    f.start = std::chrono::system_clock::now();
    ::grpc::Status st = next(ctx);
    f.end = std::chrono::system_clock::now();
    f.unary = unary;
    f.full_method = call.method;
    const std::string* subject = ctx.Value(auth::kSubjectKey);
    f.user = subject == nullptr ? "" : *subject;
    if (call.server_context != nullptr) f.peer = call.server_context->peer();
    if (const auto* md = platform::grpcutil::IncomingMetadata(ctx)) f.md = *md;
    f.handler_status = st;
    utils::log::LogRequest(ctx, *requests, utils::log::GrpcLoggableRequest(std::move(f)));
    if (unary) {
      logger->Tracefc(ctx, "GRPC processing done: %v %v", "", st.error_message());
    } else {
      logger->Tracefc(ctx, "GRPC stream processing done: %v", st.error_message());
    }
    return st;
  };
}

class serverHandler final : public Server {
 public:
  serverHandler(appcontext::ContextPtr ctx, Options options)
      : ctx_(std::move(ctx)),
        options_(options),
        logger_(ctx_->LoggerFactory()->GetLogger("grpc_server")),
        configured_port_(ctx_->Config()->Get().Event.GrpcPort) {}

  ~serverHandler() override { Stop(); }

  Result<utils::nodeinfo::TcpAddress> Listen(const zv::Context& ctx) override {
    if (configured_port_ == 0) {
      logger_->Warningfc(ctx, "GRPC port is set to 0, an available port will be chosen automatically.");
    }
    if (configured_port_ < 0 || configured_port_ > 65535) return Fail(zv::Errorf("invalid port: %d", configured_port_));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(zv::SystemError("socket", "tcp", errno));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(configured_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string where = "127.0.0.1:" + std::to_string(configured_port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(zv::Errorf("listen tcp %s: %w", where, zv::SystemError("bind", "", err)));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    listener_ = fd;
    const utils::nodeinfo::TcpAddress out{"127.0.0.1", ntohs(addr.sin_port)};
    logger_->Debugfc(ctx, "GRPC server listening on: %s", out.String());
    return out;
  }

  Status Serve(const zv::Context& ctx, std::shared_ptr<auth::AuthenticationService> auth,
               std::shared_ptr<pb::EventResource::Service> impl) override {
    if (listener_ < 0) return Fail(Error("GRPC server is not listening"));
    auto chain = std::make_shared<const WrapperChain>(ServerChain(ctx_, auth->NewAuthenticationWrapper()));
    if (!impl) impl = std::make_shared<pb::EventResource::Service>();
    event_resource_ = std::make_unique<WrappedEventResource>(chain, ctx_->Inner(), std::move(impl));

    ::grpc::ServerBuilder b;
    b.SetOption(std::make_unique<ReflectionOption>(false));
    ::grpc::ResourceQuota quota("zv-event-grpc");
    quota.SetMaxThreads(kMaxServerThreads);
    b.SetResourceQuota(quota);
    acceptor_ = b.experimental().AddExternalConnectionAcceptor(
        ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
        ::grpc::InsecureServerCredentials());
    b.RegisterService(event_resource_.get());
    const char* reflection = std::getenv("ZV_EVENT_REFLECTION_ENABLED");
    if (reflection != nullptr && std::string_view(reflection) == "true") {
      if (auto st = StartReflection(chain); !st) return st;
      b.RegisterService(relay_.get());
    }
    server_ = b.BuildAndStart();
    if (!server_) return Fail(Error("could not start the GRPC server"));
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return Fail(zv::SystemError("eventfd", "", errno));
    (void)ctx;
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    return Ok();
  }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    if (server_) {
      // Running calls get the grace time; whatever remains is cancelled.
      server_->Shutdown(std::chrono::system_clock::now() + options_.grace);
      server_->Wait();
    }
    if (reflection_server_) {
      reflection_server_->Shutdown(std::chrono::system_clock::now());
      reflection_server_->Wait();
    }
    if (listener_ >= 0) ::close(listener_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    listener_ = stop_fd_ = -1;
  }

 private:
  Status StartReflection(const std::shared_ptr<const WrapperChain>& chain) {
    ::grpc::ServerBuilder rb;
    rb.SetOption(std::make_unique<ReflectionOption>(true));
    // Listed by reflection; never called there.
    reflection_listing_ = std::make_unique<pb::EventResource::Service>();
    rb.RegisterService(reflection_listing_.get());
    reflection_server_ = rb.BuildAndStart();
    if (!reflection_server_) return Fail(Error("could not start the reflection service"));
    relay_ = std::make_unique<platform::grpcutil::RelayService>(
        reflection_server_->InProcessChannel(::grpc::ChannelArguments()), std::vector<std::string>{kReflectionMethod},
        chain, ctx_->Inner());
    return Ok();
  }

  void AcceptLoop() {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        logger_->Errorfc(ctx_->Inner(), "GRPC server stopped accepting: %v", zv::SystemError("poll", "", errno));
        return;
      }
      if (fds[1].revents != 0) return;
      // gRPC polls the connection itself: it must never block a read.
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors and the like: pause so as not to spin.
        logger_->Errorfc(ctx_->Inner(), "GRPC server accept failed: %v", zv::SystemError("accept", "", errno));
        ::poll(&fds[1], 1, 100);
        if (fds[1].revents != 0) return;
        continue;
      }
      const int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
      p.listener_fd = listener_;
      p.fd = conn;
      acceptor_->HandleNewConnection(&p);  // the server owns `conn` from here
    }
  }

  appcontext::ContextPtr ctx_;
  Options options_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::int64_t configured_port_;
  int listener_ = -1;
  int stop_fd_ = -1;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<WrappedEventResource> event_resource_;
  std::unique_ptr<pb::EventResource::Service> reflection_listing_;
  std::unique_ptr<::grpc::Server> reflection_server_;
  std::unique_ptr<platform::grpcutil::RelayService> relay_;
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<::grpc::Server> server_;
  std::thread accept_thread_;
};

}  // namespace

std::vector<CallWrapper> ServerChain(const appcontext::ContextPtr& ctx, CallWrapper authentication) {
  auto logger = ctx->LoggerFactory()->GetLogger("grpc_server");
  return {Tracing(), TraceId(logger), std::move(authentication),
          RequestLog(logger, ctx->LoggerFactory()->GetRequestLogger())};
}

std::shared_ptr<Server> NewServer(appcontext::ContextPtr ctx, Options options) {
  return std::make_shared<serverHandler>(std::move(ctx), options);
}

}  // namespace zv::event::server::grpc
