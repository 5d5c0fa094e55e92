#include "event/utils/log/log.h"

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "event/utils/tracing/tracing.h"
#include "platform/http/testing/recorder.h"

namespace zv::event::utils::log {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// 2020-09-08T18:18:58.042Z and a little more.
const Time kEnd = Time{} + std::chrono::seconds(1599589138) + 42ms + 999us;

struct RestCase {
  std::string name;
  std::string method;
  std::string target;
  http::Header headers;
  std::string remote;
  int status;
  std::string body;
  std::string user;
  std::chrono::microseconds took;
  std::string want;
};

TEST(RequestLineTest, RestRequests) {
  const RestCase cases[] = {
      {"ping without token", "GET", "/api/v1/system/ping", {}, "127.0.0.1:5000", 200, "OK", "", 3ms,
       "2020-09-08T18:18:58.042Z|7d3e1fa|127.0.0.1|anonymous|GET|/api/v1/system/ping|200|2|0|3|"},
      {"query left out, method upper case", "get", "/api/v1/metrics?x=1", {{"User-Agent", "a|b"}}, "10.0.0.5:1", 401,
       "{}", "", 1999us, "2020-09-08T18:18:58.042Z|7d3e1fa|10.0.0.5|anonymous|GET|/api/v1/metrics|401|2|0|1|a|b"},
      {"forwarded by the local router", "GET", "/api/v1/metrics", {{"X-Forwarded-For", " 10.1.1.1 , 10.2.2.2 "}},
       "127.0.0.1:1", 200, "", "admin", 0us,
       "2020-09-08T18:18:58.042Z|7d3e1fa|10.2.2.2|admin|GET|/api/v1/metrics|200|-1|0|0|"},
      {"forwarding header of an outside peer ignored", "GET", "/x", {{"X-Forwarded-For", "10.1.1.1"}},
       "192.168.1.9:1", 404, "404 page not found", "", 0us,
       "2020-09-08T18:18:58.042Z|7d3e1fa|192.168.1.9|anonymous|GET|/x|404|18|0|0|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = http::testing::MakeRequest(c.method, c.target, c.headers);
    r.SetPeer(c.remote, "127.0.0.1:8061", false);
    http::testing::ResponseRecorder w;
    w.WriteHeader(c.status);
    if (!c.body.empty()) {
      ASSERT_TRUE(w.Write(c.body));
    }
    const auto ctx = zv::Context::Background().WithValue(tracing::kTraceIdKey, std::string("7d3e1fa"));
    RestLoggableRequest req(w, r, c.user, kEnd - c.took, kEnd);
    commons::log::testing::RecordingLogger logger;
    LogRequest(ctx, logger, req);
    ASSERT_EQ(logger.Lines().size(), 1u);
    EXPECT_EQ(logger.Lines()[0], c.want);
  }
}

TEST(RequestLineTest, GrpcCalls) {
  struct Case {
    std::string name;
    GrpcLoggableRequest::Fields f;
    std::string want;
  };
  const std::string method = "/com.zorvik.event.v1.event.EventResource/PostEvent";
  const Case cases[] = {
      {"success", {true, method, "", "ipv4:127.0.0.1:5123", {{"user-agent", "example-client/1.0"}}, kEnd - 3ms, kEnd,
                   grpc::Status::OK},
       "2020-09-08T18:18:58.042Z||127.0.0.1|anonymous|--UNA|" + method + "|0|-1|-1|3|example-client/1.0"},
      {"not found, stream, v6 peer",
       {false, method, "zvdp@x", "ipv6:[::1]:5123", {}, kEnd, kEnd, grpc::Status(grpc::StatusCode::NOT_FOUND, "x")},
       "2020-09-08T18:18:58.042Z||::1|zvdp@x|--CST|" + method + "|5|-1|-1|0|"},
      {"plain error, other peer kind",
       {true, method, "", "unix:/tmp/s", {}, kEnd, kEnd, grpc::Status(grpc::StatusCode::UNKNOWN, "boom")},
       "2020-09-08T18:18:58.042Z||unix:/tmp/s|anonymous|--UNA|" + method + "|2|-1|-1|0|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestLine(zv::Context::Background(), GrpcLoggableRequest(c.f)), c.want);
  }
}

TEST(RequestLineTest, TimeIsUtcWhateverTheZone) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  GrpcLoggableRequest::Fields f;
  f.start = f.end = kEnd;
  EXPECT_TRUE(RequestLine(zv::Context::Background(), GrpcLoggableRequest(f)).starts_with("2020-09-08T18:18:58.042Z|"));
  ::unsetenv("TZ");
  ::tzset();
}

TEST(MdcTest, AdditionsAreNotSeenThroughTheParent) {
  const auto parent = WithMdcMultiValues(zv::Context::Background(), {});
  ASSERT_NE(commons::log::GetMdc(parent), nullptr);
  const auto child = WithMdcMultiValues(parent, {{"event", "e1"}});
  EXPECT_EQ(commons::log::GetMdc(parent)->size(), 0u);
  EXPECT_EQ(commons::log::GetMdc(child)->at("event"), "e1");
}

}  // namespace
}  // namespace zv::event::utils::log
