#include "event/server/grpc/grpc.h"

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include <atomic>
#include <thread>

#include "commons/log/logger.h"
#include "commons/sysconfig/testing/product_home.h"
#include "event/config/config.h"

namespace zv::event::server::grpc {
namespace {

using namespace std::chrono_literals;
namespace models = accessclient::models;
using commons::sysconfig::testing::TempProductHome;

class ServiceTokens final : public auth::AccessAuthFacade {
 public:
  Result<bool> IsAdmin(const zv::Context&, const std::string&, bool, const std::vector<std::string>&) override {
    return false;
  }
  Result<models::VerifyResult> VerifyToken(const zv::Context&, std::string_view) override {
    models::VerifyResult r;
    models::JwtAccessToken t;
    t.ClaimsSet = {{"sub", "zvdp@inst-1"}};
    r.Token = t;
    return r;
  }
};

// Takes `work` for each event; an "endless" event runs until cancelled.
class SlowEvents final : public pb::EventResource::Service {
 public:
  ::grpc::Status PostEvent(::grpc::ServerContext* call, const pb::Event* e, pb::PostEventReport* r) override {
    started = true;
    const auto until = std::chrono::steady_clock::now() + (e->id() == "endless" ? 1h : 300ms);
    while (std::chrono::steady_clock::now() < until) {
      if (call->IsCancelled()) return ::grpc::Status::CANCELLED;
      std::this_thread::sleep_for(5ms);  // the work itself
    }
    r->set_eventid(e->id());
    return ::grpc::Status::OK;
  }
  std::atomic<bool> started{false};
};

TEST(GrpcServerTest, StopWaitsForRunningCallsWithinTheGraceTimeThenCancels) {
  struct Case {
    std::string event;
    std::chrono::milliseconds grace;
    bool finishes;  // the call ends normally
  };
  const Case cases[] = {
      {"short", 20'000ms, true},
      {"endless", 200ms, false},  // cut off: cancelled, or the connection closed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    TempProductHome home;
    TempProductHome::Write(home.ConfigFile(), "event:\n  grpcPort: 0\n");
    auto holder = config::LoadHolder(zv::Context::Background(), home.ConfigFile(), commons::log::NilLogger());
    ASSERT_TRUE(holder);
    auto service_home = commons::home::Create("event");
    ASSERT_TRUE(service_home);
    auto ctx = appcontext::Create(zv::Context::Background(), *service_home, *holder,
                                  utils::nodeinfo::NewHolder({"zvev", "i"}, "n"), utils::tracing::NewTracer("zvev", nullptr),
                                  config::NewLoggerFactory(**holder, **service_home, commons::log::NilLogger()));
    auto server = NewServer(ctx, Options{c.grace});
    auto addr = server->Listen(ctx->Inner());
    ASSERT_TRUE(addr);
    auto impl = std::make_shared<SlowEvents>();
    ASSERT_TRUE(server->Serve(ctx->Inner(),
                              std::make_shared<auth::AuthenticationService>(std::make_shared<ServiceTokens>(), 60s,
                                                                            commons::log::NilLogger()),
                              impl));
    ::grpc::Status got;
    std::thread caller([&] {
      auto stub = pb::EventResource::NewStub(
          ::grpc::CreateChannel(addr->String(), ::grpc::InsecureChannelCredentials()));
      ::grpc::ClientContext cc;
      cc.AddMetadata("authorization", "Bearer t");
      cc.set_deadline(std::chrono::system_clock::now() + 60s);
      pb::Event e;
      e.set_id(c.event);
      pb::PostEventReport r;
      got = stub->PostEvent(&cc, e, &r);
    });
    ASSERT_TRUE(platform::testing::Eventually([&] { return impl->started.load(); }, 60s));
    server->Stop();
    caller.join();
    EXPECT_EQ(got.ok(), c.finishes) << got.error_code() << " " << got.error_message();
    (void)ctx->Close();
  }
}

}  // namespace
}  // namespace zv::event::server::grpc
