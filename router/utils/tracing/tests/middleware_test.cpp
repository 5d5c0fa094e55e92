#include "platform/tracing/middleware.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <mutex>

#include "api/access/serviceregistry/serviceregistry.h"
#include "api/router/registry/registry.h"
#include "platform/http/server/router.h"
#include "platform/http/testing/recorder.h"
#include "router/utils/tracing/testing/capture.h"
#include "router/utils/tracing/tracing.h"

namespace zv::router::utils::tracing {
namespace {

using namespace platform::tracing;

using ::testing::HasSubstr;
using ::testing::SizeIs;
namespace sr = api::access::serviceregistry;
namespace reg = api::router::registry;

// What a handler saw: the trace header that arrived and the span of the
// context it worked under.
struct Seen {
  std::string header;
  std::optional<SpanContext> span;
};

// Handles as the router's own servers do: logs a line and sends a request
// on the caller's behalf, both under the handler's context.
Seen Handle(const zv::Context& ctx, std::string header, std::string* outgoing) {
  utils::log::logf(ctx, utils::log::Level::kInfo, "handling request");
  platform::http::ClientRequest req;
  req.url = "http://127.0.0.1:1/next";
  AddTraceIdHeader(ctx, req);
  *outgoing = req.headers.Get(kTraceHeader);
  return Seen{std::move(header), SpanFromContext(ctx)};
}

// The trace id that one request must keep from its caller on.
void ExpectOneTrace(const LogCapture& logs, const SpanContext& server, const std::string& outgoing) {
  const auto lines = logs.With("handling request");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr("[" + server.TraceIdText()));
  EXPECT_EQ(outgoing, server.String());
}

TEST(HttpTracing, ServerSpanContinuesAValidIncomingTrace) {
  struct Case {
    const char* header;  // null: no header
    const char* parent_trace;  // null: a new trace
    std::uint64_t parent_span;
  };
  const Case cases[] = {
      {"abc:def:1:0", "abc", 0xdef},
      {"100000000000000ab:2:0:1", "100000000000000ab", 2},
      {nullptr, nullptr, 0},
      {"garbage", nullptr, 0},
      {"0:1:0:0", nullptr, 0},
  };
  for (bool as_middleware : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = std::string(as_middleware ? "middleware " : "handler ") + (c.header ? c.header : "none");
      LogCapture logs;
      Seen seen;
      std::string outgoing;
      platform::http::Handler handler = [&](platform::http::ResponseWriter& w, platform::http::Request& r) {
        seen = Handle(r.Context(), r.Headers().Get(kTraceHeader), &outgoing);
        w.WriteHeader(204);
      };
      platform::http::Handler traced;
      if (as_middleware) {
        platform::http::Router router;
        router.Use(HttpMiddleware());
        router.Handle("GET", "/x", handler);
        traced = router.AsHandler();
      } else {
        traced = WithHttpMiddleware(handler);
      }
      platform::http::Header h;
      if (c.header) h.Set(kTraceHeader, c.header);
      auto req = platform::http::testing::MakeRequest("GET", "/x", h);
      platform::http::testing::ResponseRecorder w;
      traced(w, req);
      ASSERT_EQ(w.StatusCode(), 204) << name;
      ASSERT_TRUE(seen.span) << name;
      const SpanContext& span = *seen.span;
      if (c.parent_trace) {
        EXPECT_EQ(span.TraceIdText(), c.parent_trace) << name;
        EXPECT_EQ(span.parent_id, c.parent_span) << name;
      } else {
        EXPECT_TRUE(span.IsValid()) << name;
        EXPECT_EQ(span.parent_id, 0u) << name;
      }
      ExpectOneTrace(logs, span, outgoing);
    }
  }
}

// Both kinds of call the router serves: a unary call and a client stream.
class Recorder {
 public:
  void Add(grpc::ServerContext* call) {
    std::string header;
    auto it = call->client_metadata().find(kTraceHeader);
    if (it != call->client_metadata().end()) header.assign(it->second.data(), it->second.size());
    std::string outgoing;
    Seen seen = Handle(ServerCallContext(call), header, &outgoing);
    // One call, one server span, however often the handler asks.
    const auto again = SpanFromContext(ServerCallContext(call));
    std::lock_guard lock(mu_);
    same_span_ = seen.span && again && seen.span->span_id == again->span_id;
    seen_.push_back(std::move(seen));
    outgoing_.push_back(std::move(outgoing));
  }
  std::pair<Seen, std::string> Last() {
    std::lock_guard lock(mu_);
    return {seen_.back(), outgoing_.back()};
  }
  bool SameSpanOnEachAsk() {
    std::lock_guard lock(mu_);
    return same_span_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> outgoing_;
  bool same_span_ = false;
};

class HeartbeatSink final : public sr::ServiceRegistryResourceServer {
 public:
  explicit HeartbeatSink(Recorder* rec) : rec_(rec) {}
  grpc::Status SendHeartbeat(grpc::ServerContext* call, grpc::ServerReader<sr::HeartbeatInfo>* reader,
                             sr::SendHeartbeatResponse*) override {
    sr::HeartbeatInfo info;
    while (reader->Read(&info)) {
    }
    rec_->Add(call);
    return grpc::Status::OK;
  }

 private:
  Recorder* rec_;
};

class RegistrySink final : public reg::ServiceResourceServer {
 public:
  explicit RegistrySink(Recorder* rec) : rec_(rec) {}
  grpc::Status RegisterService(grpc::ServerContext* call, const reg::RegisterServiceRequest*,
                               reg::RegisterServiceResponse*) override {
    rec_->Add(call);
    return grpc::Status::OK;
  }

 private:
  Recorder* rec_;
};

class GrpcTracing : public ::testing::Test {
 protected:
  void Start(bool interceptors) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&heartbeats_);
    builder.RegisterService(&registry_);
    if (interceptors) builder.experimental().SetInterceptorCreators(GrpcServerInterceptors());
    server_ = builder.BuildAndStart();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  std::shared_ptr<grpc::Channel> Channel(bool interceptors) const {
    const std::string target = "127.0.0.1:" + std::to_string(port_);
    if (!interceptors) return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    return grpc::experimental::CreateCustomChannelWithInterceptors(target, grpc::InsecureChannelCredentials(), {},
                                                                   GrpcClientInterceptors());
  }
  // Makes one call of the given kind under `ctx`.
  void Call(const std::shared_ptr<grpc::Channel>& channel, bool stream, const zv::Context& ctx) {
    grpc::ClientContext call;
    BindClientSpan(call, ctx);
    if (stream) {
      sr::SendHeartbeatResponse resp;
      auto writer = sr::NewServiceRegistryResourceClient(channel)->SendHeartbeat(&call, &resp);
      ASSERT_TRUE(writer->Write(sr::HeartbeatInfo()));
      ASSERT_TRUE(writer->WritesDone());
      ASSERT_TRUE(writer->Finish().ok());
    } else {
      reg::RegisterServiceResponse resp;
      ASSERT_TRUE(reg::ServiceResource::NewStub(channel)->RegisterService(&call, {}, &resp).ok());
    }
  }

  Recorder rec_;
  HeartbeatSink heartbeats_{&rec_};
  RegistrySink registry_{&rec_};
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(GrpcTracing, OneTraceFromCallerThroughClientAndServerSpans) {
  Start(true);
  auto channel = Channel(true);
  const SpanContext work = NewSpan(std::nullopt);
  for (bool stream : {false, true}) {
    for (bool bound : {true, false}) {
      const std::string name = std::string(stream ? "stream" : "unary") + (bound ? " bound" : " unbound");
      LogCapture logs;
      const zv::Context ctx = bound ? ContextWithSpan(zv::Context::Background(), work) : zv::Context::Background();
      Call(channel, stream, ctx);
      auto [seen, outgoing] = rec_.Last();
      // The wire carries a client span: a child of the caller's span.
      auto client = ParseSpanContext(seen.header);
      ASSERT_TRUE(client) << name << ": " << seen.header;
      if (bound) {
        EXPECT_EQ(client->TraceIdText(), work.TraceIdText()) << name;
        EXPECT_EQ(client->parent_id, work.span_id) << name;
        EXPECT_NE(client->span_id, work.span_id) << name;
      } else {
        EXPECT_NE(client->TraceIdText(), work.TraceIdText()) << name;
        EXPECT_EQ(client->parent_id, 0u) << name;
      }
      // The handler works under a server span, a child of the client span.
      ASSERT_TRUE(seen.span) << name;
      EXPECT_EQ(seen.span->TraceIdText(), client->TraceIdText()) << name;
      EXPECT_EQ(seen.span->parent_id, client->span_id) << name;
      EXPECT_TRUE(rec_.SameSpanOnEachAsk()) << name;
      ExpectOneTrace(logs, *seen.span, outgoing);
    }
  }
}

TEST_F(GrpcTracing, WithoutInterceptorsTheCallersSpanStillReachesTheHandler) {
  Start(false);
  const SpanContext work = NewSpan(std::nullopt);
  Call(Channel(false), false, ContextWithSpan(zv::Context::Background(), work));
  auto [seen, outgoing] = rec_.Last();
  EXPECT_EQ(seen.header, work.String());
  ASSERT_TRUE(seen.span);
  EXPECT_EQ(seen.span->TraceIdText(), work.TraceIdText());
  EXPECT_EQ(seen.span->parent_id, work.span_id);
}

}  // namespace
}  // namespace zv::router::utils::tracing
