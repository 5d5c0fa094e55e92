// The endpoint and the page mounted on a real HTTP server, as the route
// table mounts them, answering a client over the loopback.
#include <gtest/gtest.h>

#include "metadata/graphql/tests/fixture.h"
#include "platform/http/client/client.h"
#include "platform/http/server/router.h"
#include "platform/http/server/server.h"

namespace zv::metadata::graphql {
namespace {

namespace http = ::zv::platform::http;

TEST(HttpTest, QueryAndPageOverTheLoopback) {
  testing::Api api;
  ASSERT_NO_FATAL_FAILURE(api.Open(base::db::Dialect::kSqlite));
  api.Package(1, "served");
  api.Version(1001, 1, "1.0");

  http::Router router;
  auto v1 = router.Group("/api/v1");
  v1.Handle("POST", "/query", QueryRoute(api.handler));
  v1.Handle("GET", "/query/graphiql", GraphIqlRoute(api.handler));
  http::Server server(http::ServerOptions{}, router.AsHandler());
  ASSERT_TRUE(server.Start());
  http::ClientOptions options;
  options.base_url = "http://" + server.Addresses()[0];
  options.timeout = std::chrono::seconds(30);
  http::Client client(options);

  auto answer = client.Post(zv::Context::Background(), "/api/v1/query", "application/json",
                            R"({"query": "query Q($n: CaseSensitivePattern) { packages(filter: {name: $n}) { edges { node { name versions { name } } } } }", "variables": {"n": "serv*"}, "operationName": "Q"})");
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(nlohmann::json::parse(answer->body),
            nlohmann::json::parse(R"({"data": {"packages": {"edges": [{"node": {"name": "served", "versions": [{"name": "1.0"}]}}]}}})"));

  auto refused = client.Post(zv::Context::Background(), "/api/v1/query", "application/json", "{");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);

  auto page = client.Get(zv::Context::Background(), "/api/v1/query/graphiql");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.Get("Content-Type"), "text/html");
  (void)server.Stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace zv::metadata::graphql
