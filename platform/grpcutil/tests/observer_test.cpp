#include "platform/grpcutil/observer.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <mutex>
#include <tuple>

#include "echo.grpc.pb.h"

namespace zv::platform::grpcutil {
namespace {

using namespace std::chrono_literals;
namespace pb = zv::grpcutil::test;

class EchoService final : public pb::Echo::Service {
 public:
  grpc::Status Say(grpc::ServerContext*, const pb::Msg* req, pb::Msg* resp) override {
    if (req->text() == "fail") return grpc::Status(grpc::StatusCode::UNKNOWN, "plain failure");
    if (req->text() == "busy") return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy");
    *resp = *req;
    return grpc::Status::OK;
  }
  grpc::Status Repeat(grpc::ServerContext*, const pb::Msg* req, grpc::ServerWriter<pb::Msg>* w) override {
    for (int i = 0; i < req->times(); ++i) w->Write(*req);
    return grpc::Status::OK;
  }
};

TEST(CallObserver, ReportsEachCallWithItsFinalStatus) {
  std::mutex mu;
  std::vector<CallReport> reports;
  EchoService svc;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(NewCallObserverFactory([&](const CallReport& r) {
    std::lock_guard l(mu);
    reports.push_back(r);
  }));
  b.experimental().SetInterceptorCreators(std::move(creators));
  auto server = b.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = pb::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  for (const char* text : {"hi", "fail", "busy"}) {
    grpc::ClientContext c;
    c.AddMetadata("traceid", "t-1");
    pb::Msg req, resp;
    req.set_text(text);
    (void)stub->Say(&c, req, &resp);
  }
  {
    grpc::ClientContext c;
    pb::Msg req, resp;
    req.set_times(3);
    auto reader = stub->Repeat(&c, req);
    int n = 0;
    while (reader->Read(&resp)) ++n;
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(n, 3);
  }
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  server->Wait();

  std::lock_guard l(mu);
  ASSERT_EQ(reports.size(), 4u);
  // Reports come as calls are torn down, which need not be the call order.
  std::sort(reports.begin(), reports.end(), [](const CallReport& a, const CallReport& b) {
    return std::tie(a.method, a.code) > std::tie(b.method, b.code);
  });
  struct Want {
    bool unary;
    const char* method;
    grpc::StatusCode code;
  };
  const Want want[] = {
      {true, "/zv.grpcutil.test.Echo/Say", grpc::StatusCode::RESOURCE_EXHAUSTED},
      {true, "/zv.grpcutil.test.Echo/Say", grpc::StatusCode::UNKNOWN},
      {true, "/zv.grpcutil.test.Echo/Say", grpc::StatusCode::OK},
      {false, "/zv.grpcutil.test.Echo/Repeat", grpc::StatusCode::OK},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].unary, want[i].unary);
    EXPECT_EQ(reports[i].method, want[i].method);
    EXPECT_EQ(reports[i].code, want[i].code);
  }
  auto it = reports[2].metadata.find("traceid");
  ASSERT_NE(it, reports[2].metadata.end());
  EXPECT_EQ(it->second, "t-1");
}

}  // namespace
}  // namespace zv::platform::grpcutil
