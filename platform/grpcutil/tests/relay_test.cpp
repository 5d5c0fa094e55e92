#include "platform/grpcutil/relay.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <mutex>

#include "echo.grpc.pb.h"
#include "platform/grpcutil/metadata.h"

namespace zv::platform::grpcutil {
namespace {

namespace pb = zv::grpcutil::test;

inline const zv::ContextKey<std::string> kUser{"user"};

class EchoService final : public pb::Echo::Service {
 public:
  grpc::Status Say(grpc::ServerContext* call, const pb::Msg* req, pb::Msg* resp) override {
    if (req->text() == "fail") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such text");
    *resp = *req;
    const zv::Context ctx = CurrentCallContext(call, zv::Context::Background());
    if (const std::string* user = ctx.Value(kUser)) resp->set_text(req->text() + " for " + *user);
    return grpc::Status::OK;
  }
  grpc::Status Repeat(grpc::ServerContext*, const pb::Msg* req, grpc::ServerWriter<pb::Msg>* w) override {
    for (int i = 0; i < req->times(); ++i) w->Write(*req);
    return grpc::Status::OK;
  }
};

// Steps that record their order and refuse calls without "authorization".
std::shared_ptr<const WrapperChain> GuardChain(std::vector<std::string>& log, std::mutex& mu) {
  auto record = [&log, &mu](std::string what) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(std::move(what));
  };
  return std::make_shared<WrapperChain>(std::vector<CallWrapper>{
      [record](const zv::Context& ctx, const CallInfo& call, const CallHandler& next) {
        record("outer " + call.method);
        grpc::Status st = next(ctx);
        record("outer done " + std::to_string(st.error_code()));
        return st;
      },
      [record](const zv::Context& ctx, const CallInfo&, const CallHandler& next) {
        const Metadata* md = IncomingMetadata(ctx);
        auto it = md == nullptr ? Metadata::const_iterator() : md->find("authorization");
        if (md == nullptr || it == md->end()) {
          record("refused");
          return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Bearer authentication is required");
        }
        return next(ctx.WithValue(kUser, it->second));
      },
  });
}

class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder tb;
    tb.RegisterService(&echo_);
    target_ = tb.BuildAndStart();
    ASSERT_NE(target_, nullptr);
    relay_ = std::make_unique<RelayService>(target_->InProcessChannel(grpc::ChannelArguments()),
                                            std::vector<std::string>{"/zv.grpcutil.test.Echo/Say",
                                                                     "/zv.grpcutil.test.Echo/Repeat"},
                                            GuardChain(log_, mu_), zv::Context::Background());
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(relay_.get());
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = pb::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    server_->Shutdown();
    target_->Shutdown();
  }

  EchoService echo_;
  std::unique_ptr<grpc::Server> target_;
  std::unique_ptr<RelayService> relay_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb::Echo::Stub> stub_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(RelayTest, RefusedCallsNeverReachTheTarget) {
  grpc::ClientContext c;
  pb::Msg req, resp;
  req.set_text("hi");
  auto st = stub_->Say(&c, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "Bearer authentication is required");
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(log_, (std::vector<std::string>{"outer /zv.grpcutil.test.Echo/Say", "refused", "outer done 7"}));
}

TEST_F(RelayTest, AdmittedCallsGetTheTargetsAnswersAndStatus) {
  {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer t");
    pb::Msg req, resp;
    req.set_text("hi");
    auto st = stub_->Say(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.text(), "hi") << "the target sees its own call, not the relay's context";
  }
  {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer t");
    pb::Msg req, resp;
    req.set_text("fail");
    auto st = stub_->Say(&c, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "no such text");
  }
  {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer t");
    pb::Msg req;
    req.set_text("again");
    req.set_times(3);
    auto reader = stub_->Repeat(&c, req);
    pb::Msg m;
    int n = 0;
    while (reader->Read(&m)) ++n;
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(n, 3);
  }
}

TEST(WrapperChainTest, TheImplementationSeesTheContextOfTheLastStep) {
  EchoService echo;
  std::mutex mu;
  std::vector<std::string> log;
  auto chain = GuardChain(log, mu);
  grpc::ServerContext server_ctx;
  pb::Msg req, resp;
  req.set_text("hi");
  CallInfo call{"/zv.grpcutil.test.Echo/Say", false, false, nullptr, &req};
  // Without a server context there is no metadata: refused.
  auto st = chain->Run(zv::Context::Background(), call, [&](const zv::Context&) {
    return echo.Say(&server_ctx, &req, &resp);
  });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  Metadata md{{"authorization", "alice"}};
  st = chain->Run(WithIncomingMetadata(zv::Context::Background(), md), call,
                  [&](const zv::Context&) { return echo.Say(nullptr, &req, &resp); });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(resp.text(), "hi for alice");
  EXPECT_EQ(CurrentCallContext(nullptr, zv::Context::Background()).Value(kUser), nullptr) << "only while it runs";
}

}  // namespace
}  // namespace zv::platform::grpcutil
