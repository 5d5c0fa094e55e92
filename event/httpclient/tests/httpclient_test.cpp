#include "event/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <mutex>

#include "commons/log/testing/recording_logger.h"
#include "event/utils/tracing/tracing.h"
#include "platform/http/server/server.h"

namespace zv::event::httpclient {
namespace {

namespace http = platform::http;

TEST(HttpClientTest, EveryRequestCarriesTheServicesHeaders) {
  std::mutex mu;
  http::Header seen;
  http::Server server(http::ServerOptions{}, [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard<std::mutex> g(mu);
    seen = r.Headers();
    w.WriteHeader(204);
  });
  ASSERT_TRUE(server.Start());
  const std::string url = "http://" + server.Addresses().front() + "/x";
  auto logger = std::make_shared<commons::log::testing::RecordingLogger>();
  struct Case {
    std::string name;
    utils::nodeinfo::HolderPtr node;
    std::optional<std::string> trace;
    std::string service_id, node_id, trace_header;
    bool warned;
  };
  const Case cases[] = {
      {"with identity and trace", utils::nodeinfo::NewHolder({"zvev", "i1"}, "n1"), "abc:1:0:0", "zvev@i1", "n1",
       "abc:1:0:0", false},
      {"before the identity, no trace", nullptr, std::nullopt, "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client({}, logger, c.node);
    zv::Context ctx = zv::Context::Background();
    if (c.trace) ctx = ctx.WithValue(utils::tracing::kUberTraceIdKey, *c.trace);
    http::ClientRequest req;
    req.url = url;
    req.headers.Set("User-Agent", "someone else");
    const auto before = logger->Matching("Missing trace ID in context").size();
    auto resp = client.Do(ctx, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(seen.Get("User-Agent").starts_with("Zorvik Event/1.1.1 (revision: ")) << seen.Get("User-Agent");
    EXPECT_EQ(seen.Values("User-Agent").size(), 1u);
    EXPECT_EQ(seen.Get("X-Zorvik-Service-Id"), c.service_id);
    EXPECT_EQ(seen.Get("X-Zorvik-Node-Id"), c.node_id);
    EXPECT_EQ(seen.Get("uber-trace-id"), c.trace_header);
    EXPECT_EQ(logger->Matching("Missing trace ID in context").size() - before, c.warned ? 1u : 0u);
  }
  EXPECT_TRUE(server.Stop(std::chrono::milliseconds(1000)));
}

TEST(HttpStatusErrorTest, TextAndDetail) {
  const Error e = NewHttpStatusError(404, "failed to fetch domains from Depotrix");
  EXPECT_EQ(e.Text(), "failed to fetch domains from Depotrix (returned 404)");
  ASSERT_NE(e.As<HttpStatusError>(), nullptr);
  EXPECT_EQ(e.As<HttpStatusError>()->StatusCode, 404);
  EXPECT_EQ(e.As<HttpStatusError>()->Message, "failed to fetch domains from Depotrix");
}

}  // namespace
}  // namespace zv::event::httpclient
