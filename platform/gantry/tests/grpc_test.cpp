// gRPC through the engine: real gRPC clients and servers, HTTP/2 with prior
// knowledge on both sides, backends named "http://" and "h2c://".

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/access/config/config.h"
#include "api/access/serviceregistry/serviceregistry.h"
#include "api/protoutil/testing/server.h"
#include "api/router/system/health.h"
#include "platform/gantry/server.h"
#include "platform/gantry/tests/curl.h"
#include "platform/gantry/tests/test_cert.h"
#include "platform/testing/sync.h"
#include "platform/testing/refused_port.h"
#include "platform/testing/silent_listener.h"

namespace zv::platform::gantry {
namespace {

using namespace std::chrono_literals;
namespace cfg = ::com::zorvik::access::v1::config;
namespace reg = ::com::zorvik::access::v1::serviceregistry;
namespace sys = ::com::zorvik::router::v1::system;

std::string Metadata(grpc::ServerContext* ctx, const std::string& key) {
  auto it = ctx->client_metadata().find(key);
  return it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
}

class Health final : public sys::HealthResource::Service {
 public:
  grpc::Status Ping(grpc::ServerContext* ctx, const sys::PingRequest*, sys::PingResponse* res) override {
    res->set_message("pong via " + Metadata(ctx, "x-forwarded-proto") + " for " + Metadata(ctx, "x-forwarded-for"));
    return grpc::Status::OK;
  }
};

// Unary answers of every shape, and change streams the test steers.
class Config final : public cfg::PlatformConfigResource::Service {
 public:
  grpc::Status GetConfig(grpc::ServerContext* ctx, const cfg::GetConfigRequest* req, cfg::ConfigModel* res) override {
    if (req->configkey() == "missing") return {grpc::StatusCode::NOT_FOUND, "no entry 'missing'"};
    if (req->configkey() == "refused") {
      ctx->AddTrailingMetadata("x-detail", "locked");
      return {grpc::StatusCode::FAILED_PRECONDITION, "entry is locked"};
    }
    res->set_configkey(req->configkey());
    res->set_config(std::string(static_cast<size_t>(req->configkey().size()) * 1000, 'x'));
    res->set_revision(7);
    ctx->AddTrailingMetadata("x-revision", "7");
    return grpc::Status::OK;
  }

  // Modes by the "mode" metadata: "hold" sends one update and waits for the
  // client to cancel or the test to release it; "abort" breaks off with an
  // error after one update; "ticks" paces 20 keep-alives; "bulk" sends 40
  // updates of 512 KiB.
  grpc::Status OnConfigAffected(grpc::ServerContext* ctx, const cfg::OnConfigAffectedRequest*,
                                grpc::ServerWriter<cfg::AffectedConfigsResponse>* writer) override {
    const std::string mode = Metadata(ctx, "mode");
    cfg::AffectedConfigsResponse update;
    update.set_type(cfg::UPDATE);
    update.mutable_configuration()->set_configkey("first");
    if (mode == "bulk") {
      for (int i = 0; i < 40; ++i) {
        update.mutable_configuration()->set_revision(i);
        update.mutable_configuration()->set_config(std::string(512 * 1024, static_cast<char>('a' + i % 26)));
        if (!writer->Write(update)) return {grpc::StatusCode::CANCELLED, "client went away"};
      }
      return grpc::Status::OK;
    }
    if (mode == "ticks") {
      cfg::AffectedConfigsResponse tick;
      tick.set_type(cfg::KEEP_ALIVE);
      for (int i = 0; i < 20; ++i) {
        if (!writer->Write(tick)) return {grpc::StatusCode::CANCELLED, "client went away"};
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 60ms, [&] { return ctx->IsCancelled(); });
      }
      return grpc::Status::OK;
    }
    writer->Write(update);
    if (mode == "abort") return {grpc::StatusCode::UNAVAILABLE, "backend going away"};
    auto until = std::chrono::steady_clock::now() + 20s;
    std::unique_lock lock(mu_);
    while (std::chrono::steady_clock::now() < until) {
      if (ctx->IsCancelled()) {
        saw_cancel = true;
        cv_.notify_all();
        return {grpc::StatusCode::CANCELLED, "cancelled"};
      }
      if (release) return {grpc::StatusCode::ABORTED, "released"};
      cv_.wait_for(lock, 10ms);
    }
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "never cancelled"};
  }

  // Polls for the backend to have seen a cancel.
  bool WaitCancel(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return saw_cancel; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool saw_cancel = false;
  bool release = false;
};

// Counts what a client stream brought.
class Registry final : public reg::ServiceRegistryResource::Service {
 public:
  grpc::Status SendHeartbeat(grpc::ServerContext*, grpc::ServerReader<reg::HeartbeatInfo>* reader,
                             reg::SendHeartbeatResponse* res) override {
    reg::HeartbeatInfo info;
    size_t count = 0, bytes = 0;
    bool intact = true;
    while (reader->Read(&info)) {
      ++count;
      for (const auto& s : info.services()) {
        bytes += s.service_id().size();
        intact = intact && s.service_id().find_first_not_of(s.node_id()) == std::string::npos;
      }
    }
    res->set_message(std::to_string(count) + " heartbeats, " + std::to_string(bytes) + " bytes" +
                     (intact ? "" : ", corrupted"));
    return grpc::Status::OK;
  }
};

class GrpcEngine : public ::testing::Test {
 protected:
  virtual std::string Scheme() const = 0;

  void SetUp() override {
    backend_ = std::make_unique<api::protoutil::testing::LoopbackServer>(
        std::vector<grpc::Service*>{&health_, &config_, &registry_});
    ASSERT_TRUE(backend_->ok());
    GlobalConfig g;
    g.entryPoints["web"].address = "127.0.0.1:0";
    // Short time-outs: streams that stay open must outlive them.
    g.respondingTimeouts.readTimeout = 300ms;
    g.respondingTimeouts.writeTimeout = 300ms;
    g.respondingTimeouts.idleTimeout = 300ms;
    g.lifeCycle.graceTimeOut = 1s;
    g.accessLog.emplace();
    CompleteGlobalConfig(g);
    auto routes = ParseRouteFile(R"(
[frontends.grpc]
  entryPoints = ["web"]
  backend = "svc"
  [frontends.grpc.routes.match]
    rule = "PathPrefix: /"
)");
    ASSERT_TRUE(routes);
    routes->backends["svc"].servers["s1"].url = Scheme() + "://127.0.0.1:" + std::to_string(backend_->port());
    engine_ = std::make_unique<Server>(std::move(g), Server::Options{.threads = 2});
    engine_->SetAccessLogHook([this](std::string_view members) {
      auto j = nlohmann::ordered_json::parse("{" + std::string(members) + "}");
      std::lock_guard lock(log_mu_);
      access_.push_back(std::move(j));
    });
    engine_->ApplyConfiguration(*routes);
    ASSERT_TRUE(engine_->Start());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(engine_->Port("web")),
                                   grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    {
      std::lock_guard lock(config_.mu_);
      config_.release = true;
    }
    if (engine_) engine_->Stop();
  }

  static std::unique_ptr<grpc::ClientContext> Ctx(const std::string& mode = "") {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + 20s);
    if (!mode.empty()) ctx->AddMetadata("mode", mode);
    return ctx;
  }

  // The access-log records so far, once there are `n` of them (polled).
  std::vector<nlohmann::ordered_json> AccessRecords(size_t n) {
    platform::testing::Eventually(
        [&] {
          std::lock_guard lock(log_mu_);
          return access_.size() >= n;
        },
        5s);
    std::lock_guard lock(log_mu_);
    return access_;
  }

  std::mutex log_mu_;
  std::vector<nlohmann::ordered_json> access_;
  Health health_;
  Config config_;
  Registry registry_;
  std::unique_ptr<api::protoutil::testing::LoopbackServer> backend_;
  std::unique_ptr<Server> engine_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Backends named "http://" (HTTP/2 requests go on as h2c) and "h2c://".
class GrpcTest : public GrpcEngine, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string Scheme() const override { return GetParam(); }
};

class GrpcH2cTest : public GrpcEngine {
 protected:
  std::string Scheme() const override { return "h2c"; }
};

TEST_P(GrpcTest, UnaryCallIsForwardedWithForwardingHeaders) {
  auto stub = sys::HealthResource::NewStub(channel_);
  for (int i = 0; i < 3; ++i) {  // several calls on one connection each way
    sys::PingResponse res;
    auto ctx = Ctx();
    auto status = stub->Ping(ctx.get(), sys::PingRequest{}, &res);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(res.message(), "pong via http for 127.0.0.1");
  }
  auto records = AccessRecords(3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["RequestProtocol"], "HTTP/2.0");
  EXPECT_EQ(records[0]["RequestMethod"], "POST");
  EXPECT_EQ(records[0]["RequestPath"], "/com.zorvik.router.v1.system.HealthResource/Ping");
  EXPECT_EQ(records[0]["FrontendName"], "grpc");
  EXPECT_EQ(records[0]["DownstreamStatus"], 200);
  EXPECT_GT(records[0]["DownstreamContentSize"].get<uint64_t>(), 5u);
}

TEST_P(GrpcTest, StatusesAndTrailersPassIntact) {
  auto stub = cfg::PlatformConfigResource::NewStub(channel_);
  struct Case {
    std::string key;
    grpc::StatusCode code;
    std::string message;
    std::string trailer_key, trailer_value;
  };
  const Case cases[] = {
      {"entry", grpc::StatusCode::OK, "", "x-revision", "7"},
      // An error with no message is answered trailers-only.
      {"missing", grpc::StatusCode::NOT_FOUND, "no entry 'missing'", "", ""},
      {"refused", grpc::StatusCode::FAILED_PRECONDITION, "entry is locked", "x-detail", "locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    cfg::GetConfigRequest req;
    req.set_configkey(c.key);
    cfg::ConfigModel res;
    auto ctx = Ctx();
    auto status = stub->GetConfig(ctx.get(), req, &res);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(res.revision(), 7);
      EXPECT_EQ(res.config().size(), c.key.size() * 1000);
    }
    if (!c.trailer_key.empty()) {
      auto it = ctx->GetServerTrailingMetadata().find(c.trailer_key);
      ASSERT_NE(it, ctx->GetServerTrailingMetadata().end());
      EXPECT_EQ(std::string(it->second.data(), it->second.size()), c.trailer_value);
    }
  }
}

TEST_P(GrpcTest, ClientStreamCarriesMoreThanTheFlowControlWindows) {
  auto stub = reg::ServiceRegistryResource::NewStub(channel_);
  reg::SendHeartbeatResponse res;
  auto ctx = Ctx();
  auto writer = stub->SendHeartbeat(ctx.get(), &res);
  for (int i = 0; i < 40; ++i) {  // 20 MiB in all
    reg::HeartbeatInfo info;
    auto* s = info.add_services();
    s->set_node_id(std::string(1, static_cast<char>('a' + i % 26)));
    s->set_service_id(std::string(512 * 1024, s->node_id()[0]));
    ASSERT_TRUE(writer->Write(info)) << i;
  }
  ASSERT_TRUE(writer->WritesDone());
  auto status = writer->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(res.message(), "40 heartbeats, 20971520 bytes");
}

TEST_P(GrpcTest, ServerStreamCarriesMoreThanTheFlowControlWindows) {
  auto stub = cfg::PlatformConfigResource::NewStub(channel_);
  auto ctx = Ctx("bulk");
  auto reader = stub->OnConfigAffected(ctx.get(), cfg::OnConfigAffectedRequest{});
  cfg::AffectedConfigsResponse msg;
  int n = 0;
  while (reader->Read(&msg)) {
    EXPECT_EQ(msg.configuration().revision(), n);
    EXPECT_EQ(msg.configuration().config(), std::string(512 * 1024, static_cast<char>('a' + n % 26)));
    ++n;
  }
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(n, 40);
}

TEST_P(GrpcTest, LongStreamOutlivesTheTimeOuts) {
  auto stub = cfg::PlatformConfigResource::NewStub(channel_);
  auto ctx = Ctx("ticks");
  auto reader = stub->OnConfigAffected(ctx.get(), cfg::OnConfigAffectedRequest{});
  cfg::AffectedConfigsResponse msg;
  int n = 0;
  while (reader->Read(&msg)) ++n;
  auto status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(n, 20);
}

TEST_P(GrpcTest, ClientCancelReachesTheBackend) {
  auto stub = cfg::PlatformConfigResource::NewStub(channel_);
  auto ctx = Ctx("hold");
  auto reader = stub->OnConfigAffected(ctx.get(), cfg::OnConfigAffectedRequest{});
  cfg::AffectedConfigsResponse msg;
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.configuration().configkey(), "first");
  ctx->TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(config_.WaitCancel(10s));
}

TEST_P(GrpcTest, BackendErrorMidStreamReachesTheClient) {
  auto stub = cfg::PlatformConfigResource::NewStub(channel_);
  auto ctx = Ctx("abort");
  auto reader = stub->OnConfigAffected(ctx.get(), cfg::OnConfigAffectedRequest{});
  cfg::AffectedConfigsResponse msg;
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_FALSE(reader->Read(&msg));
  auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "backend going away");
}

TEST_P(GrpcTest, StopEndsHeldStreamsAndCancelsThemOnTheBackend) {
  auto stub = cfg::PlatformConfigResource::NewStub(channel_);
  auto ctx = Ctx("hold");
  auto reader = stub->OnConfigAffected(ctx.get(), cfg::OnConfigAffectedRequest{});
  cfg::AffectedConfigsResponse msg;
  ASSERT_TRUE(reader->Read(&msg));
  engine_->Stop();  // GOAWAY, then the grace time, then the close
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_NE(reader->Finish().error_code(), grpc::StatusCode::OK);
  EXPECT_TRUE(config_.WaitCancel(10s));
  // Nothing listens any more.
  sys::PingResponse res;
  auto ping_ctx = Ctx();
  ping_ctx->set_deadline(std::chrono::system_clock::now() + 2s);
  EXPECT_FALSE(sys::HealthResource::NewStub(channel_)->Ping(ping_ctx.get(), sys::PingRequest{}, &res).ok());
}

TEST_P(GrpcTest, Http11StillServedOnTheSamePort) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), engine_->Port("web")});
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "front.test");
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(sock, buf, res, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.version(), 11);
}

// HTTP/1.1 clients reach an "h2c" backend: the request goes as a stream,
// the answer comes back chunked with the trailers in the last chunk, and a
// trailers-only answer as an empty body with its headers.
TEST_F(GrpcH2cTest, Http11ClientReachesAnH2Backend) {
  struct Case {
    std::string path;
    std::string message;  // serialized request
    std::vector<std::string> expected;
  };
  cfg::GetConfigRequest missing;
  missing.set_configkey("missing");
  const Case cases[] = {
      {"/com.zorvik.router.v1.system.HealthResource/Ping", "",
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "pong via http for 127.0.0.1",
        "\r\n0\r\nGrpc-Status: 0\r\n"}},
      {"/com.zorvik.access.v1.config.PlatformConfigResource/GetConfig", missing.SerializeAsString(),
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "Grpc-Status: 5\r\n", "Grpc-Message: no entry 'missing'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string frame(5, '\0');
    frame[4] = static_cast<char>(c.message.size());
    frame += c.message;
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), engine_->Port("web")});
    std::string req = "POST " + c.path + " HTTP/1.1\r\nHost: front.test\r\nContent-Type: application/grpc\r\n" +
                      "TE: trailers\r\nConnection: close\r\nContent-Length: " + std::to_string(frame.size()) +
                      "\r\n\r\n" + frame;
    asio::write(sock, asio::buffer(req));
    std::string raw;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(raw), ec);
    for (const auto& e : c.expected) EXPECT_NE(raw.find(e), std::string::npos) << e << " in\n" << raw;
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, GrpcTest, ::testing::Values("http", "h2c"),
                         [](const auto& info) { return info.param; });

// The engine's own errors, to a gRPC client over h2c and over TLS: each is
// a gRPC status with the engine's message (HTTP 200, trailers only), not an
// HTTP error status that a client would have to guess from.
class GrpcErrorsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    GlobalConfig g;
    g.entryPoints["web"].address = "127.0.0.1:0";
    if (GetParam()) {
      g.entryPoints["web"].tls.emplace().certificates.push_back({cert_.cert_file, cert_.key_file});
      g.entryPoints["web"].tls->minVersion = "VersionTLS12";
    }
    g.forwardingTimeouts.responseHeaderTimeout = 300ms;
    g.accessLog.emplace();
    CompleteGlobalConfig(g);
    Configuration routes;
    auto route = [&](const std::string& name, const std::string& prefix, const std::string& url) {
      if (!url.empty()) routes.backends[name].servers["s1"].url = url;
      else routes.backends[name];  // no server at all, as a node that is down
      auto& f = routes.frontends[name];
      f.entryPoints = {"web"};
      f.backend = name;
      f.routes["m"].rule = "PathPrefix: " + prefix;
    };
    route("refused", "/com.zorvik.router.v1.system.", "h2c://127.0.0.1:" + std::to_string(platform::testing::RefusedPort()));
    route("none", "/com.zorvik.access.v1.serviceregistry.", "");
    route("silent", "/com.zorvik.access.v1.config.PlatformConfigResource/SetConfig",
          "h2c://127.0.0.1:" + std::to_string(silent_.Port()));
    engine_ = std::make_unique<Server>(std::move(g), Server::Options{.threads = 1});
    engine_->SetAccessLogHook([this](std::string_view members) {
      auto j = nlohmann::ordered_json::parse("{" + std::string(members) + "}");
      std::lock_guard lock(log_mu_);
      access_.push_back(std::move(j));
    });
    engine_->ApplyConfiguration(routes);
    ASSERT_TRUE(engine_->Start());
    const std::string target = "127.0.0.1:" + std::to_string(engine_->Port("web"));
    if (GetParam()) {
      std::stringstream pem;
      pem << std::ifstream(cert_.cert_file).rdbuf();
      grpc::SslCredentialsOptions opts;
      opts.pem_root_certs = pem.str();
      grpc::ChannelArguments args;
      args.SetSslTargetNameOverride("localhost");
      channel_ = grpc::CreateCustomChannel(target, grpc::SslCredentials(opts), args);
    } else {
      channel_ = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    }
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
  }

  std::vector<nlohmann::ordered_json> AccessRecords() {
    std::lock_guard lock(log_mu_);
    return access_;
  }

  testing::TestCert cert_;
  platform::testing::SilentListener silent_;
  std::unique_ptr<Server> engine_;
  std::shared_ptr<grpc::Channel> channel_;
  std::mutex log_mu_;
  std::vector<nlohmann::ordered_json> access_;
};

TEST_P(GrpcErrorsTest, EngineErrorsAreGrpcStatuses) {
  struct Case {
    const char* what;
    std::function<grpc::Status(grpc::ClientContext&)> call;
    grpc::StatusCode code;
    std::string message;
    unsigned logged;  // the status the access log shows; 0: none
  };
  auto ping = [this](grpc::ClientContext& ctx) {
    sys::PingResponse res;
    return sys::HealthResource::NewStub(channel_)->Ping(&ctx, sys::PingRequest{}, &res);
  };
  const Case cases[] = {
      {"no route", [this](grpc::ClientContext& ctx) {
         cfg::ConfigModel res;
         return cfg::PlatformConfigResource::NewStub(channel_)->GetConfig(&ctx, cfg::GetConfigRequest{}, &res);
       }, grpc::StatusCode::UNIMPLEMENTED, "404 page not found", 404},
      {"upstream refuses the connection", ping, grpc::StatusCode::UNAVAILABLE, "Bad Gateway", 502},
      {"no server to send to", [this](grpc::ClientContext& ctx) {
         reg::SendHeartbeatResponse res;
         auto w = reg::ServiceRegistryResource::NewStub(channel_)->SendHeartbeat(&ctx, &res);
         w->WritesDone();
         return w->Finish();
       }, grpc::StatusCode::UNAVAILABLE, "Service Unavailable", 503},
      // Sent, and never answered: the call may have run, so it is not
      // reported as one that never got there.
      {"upstream never answers", [this](grpc::ClientContext& ctx) {
         cfg::SetConfigResponse res;
         return cfg::PlatformConfigResource::NewStub(channel_)->SetConfig(&ctx, cfg::ConfigModel{}, &res);
       }, grpc::StatusCode::DEADLINE_EXCEEDED, "Gateway Timeout", 504},
      {"a request that has looped", [&ping](grpc::ClientContext& ctx) {
         ctx.AddMetadata("x-proxy-hops", "8");
         return ping(ctx);
       }, grpc::StatusCode::INTERNAL, "Loop Detected", 0},  // refused before any logging
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    const grpc::Status st = c.call(ctx);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
    if (c.logged == 0) continue;
    // Logged as the error it stands for, not as the 200 on the wire.
    EXPECT_TRUE(platform::testing::Eventually([&] {
      for (const auto& r : AccessRecords()) {
        if (r.value("DownstreamStatus", 0u) == c.logged) return true;
      }
      return false;
    }));
  }
}

// What goes over the wire: 200, the gRPC content type, the outcome in the
// one header block and no body. A gRPC-Web request (HTTP semantics) and a
// request of another type keep the HTTP answer.
TEST_P(GrpcErrorsTest, AnswerIsTrailersOnly) {
  struct Case {
    const char* type;
    int status;
    bool grpc;
  };
  const Case cases[] = {
      {"application/grpc", 200, true},
      {"application/grpc+proto", 200, true},
      {"Application/GRPC+json", 200, true},
      {"application/grpc-web+proto", 404, false},
      {"application/json", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = testing::Curl(static_cast<uint16_t>(engine_->Port("web")), "/com.zorvik.nothing.v1.X/Call",
                           std::string("-X POST -H 'content-type: ") + c.type + "' -H 'te: trailers' --data-binary ''",
                           "", GetParam());
    ASSERT_FALSE(r.cut) << r.error;
    EXPECT_EQ(r.version, "2");
    EXPECT_EQ(r.status, c.status) << r.headers;
    if (c.grpc) {
      EXPECT_THAT(r.headers, ::testing::HasSubstr("content-type: application/grpc\r\n"));
      EXPECT_THAT(r.headers, ::testing::HasSubstr("grpc-status: 12\r\n"));
      EXPECT_THAT(r.headers, ::testing::HasSubstr("grpc-message: 404 page not found\r\n"));
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_THAT(r.headers, ::testing::Not(::testing::HasSubstr("grpc-status")));
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, GrpcErrorsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "h2c"; });

// TLS on both sides: the client gets h2 from the entry point by ALPN, the
// engine gets h2 from an "https" backend by ALPN and checks it against
// rootCAs.
TEST(GrpcTlsTest, UnaryAndStreamsOverTlsBothWays) {
  testing::TestCert cert;
  std::stringstream pem_file;
  pem_file << std::ifstream(cert.cert_file).rdbuf();
  const std::string pem = pem_file.str();
  std::stringstream key_file;
  key_file << std::ifstream(cert.key_file).rdbuf();

  Health health;
  Registry registry;
  grpc::ServerBuilder builder;
  int backend_port = 0;
  grpc::SslServerCredentialsOptions ssl_opts;
  ssl_opts.pem_key_cert_pairs.push_back({key_file.str(), pem});
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl_opts), &backend_port);
  builder.RegisterService(&health);
  builder.RegisterService(&registry);
  auto backend = builder.BuildAndStart();
  ASSERT_TRUE(backend && backend_port > 0);

  GlobalConfig g;
  g.entryPoints["web"].address = "127.0.0.1:0";
  g.entryPoints["web"].tls.emplace().certificates.push_back({cert.cert_file, cert.key_file});
  g.entryPoints["web"].tls->minVersion = "VersionTLS12";
  g.rootCAs = {cert.cert_file};
  CompleteGlobalConfig(g);
  Configuration routes;
  routes.backends["svc"].servers["s1"].url = "https://127.0.0.1:" + std::to_string(backend_port);
  auto& f = routes.frontends["grpc"];
  f.entryPoints = {"web"};
  f.backend = "svc";
  f.routes["all"].rule = "PathPrefix: /";
  Server engine(std::move(g), Server::Options{.threads = 1});
  engine.ApplyConfiguration(routes);
  ASSERT_TRUE(engine.Start());

  grpc::SslCredentialsOptions client_opts;
  client_opts.pem_root_certs = pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(engine.Port("web")),
                                           grpc::SslCredentials(client_opts), args);
  sys::PingResponse pong;
  grpc::ClientContext ping_ctx;
  ping_ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto status = sys::HealthResource::NewStub(channel)->Ping(&ping_ctx, sys::PingRequest{}, &pong);
  ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(pong.message(), "pong via https for 127.0.0.1");

  reg::SendHeartbeatResponse res;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto writer = reg::ServiceRegistryResource::NewStub(channel)->SendHeartbeat(&ctx, &res);
  for (int i = 0; i < 8; ++i) {
    reg::HeartbeatInfo info;
    auto* s = info.add_services();
    s->set_node_id("n");
    s->set_service_id(std::string(256 * 1024, 'n'));
    ASSERT_TRUE(writer->Write(info));
  }
  ASSERT_TRUE(writer->WritesDone());
  ASSERT_TRUE(writer->Finish().ok());
  EXPECT_EQ(res.message(), "8 heartbeats, 2097152 bytes");
  engine.Stop();
  backend->Shutdown(std::chrono::system_clock::now() + 1s);
}

}  // namespace
}  // namespace zv::platform::gantry
