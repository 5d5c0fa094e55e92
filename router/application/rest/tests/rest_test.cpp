#include "router/application/rest/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "router/server/tracing/span/span.h"

namespace zv::router::application::rest {
namespace {

TEST(RoutingRulesTest, ListsEveryBackendButTheRoutersOwn) {
  const auto engine = nlohmann::json::parse(R"({
    "backends": {
      "router-api": {"servers": {"s": {"url": "http://localhost:8049", "weight": 1}}},
      "zvmt_01-node1": {"servers": {"s0": {"url": "http://127.0.0.1:8086", "weight": 3}},
                        "loadBalancer": {"method": "wrr"}},
      "lonely": {}
    },
    "frontends": {
      "f1": {"backend": "zvmt_01-node1", "priority": 50, "routes": {"r": {"rule": "PathPrefix:/metadata/"}}},
      "f2": {"backend": "zvmt_01-node1", "priority": 10},
      "f3": {"backend": "router-api", "routes": {"r": {"rule": "PathPrefix:/router/"}}}
    }})");
  const auto out = ConvertRoutingRules(engine);
  ASSERT_EQ(out["services"].size(), 2u);
  for (const auto& s : out["services"]) {
    EXPECT_FALSE(s["name"].get<std::string>().starts_with("router-"));
    if (s["name"] == "lonely") {
      EXPECT_TRUE(s["servers"].empty() && s["servers"].is_array());
      EXPECT_TRUE(s["routes"].empty() && s["routes"].is_array());
      continue;
    }
    EXPECT_EQ(s["load_balancer_method"], "wrr");
    EXPECT_EQ(s["servers"][0]["weight"], 3);
    ASSERT_EQ(s["routes"].size(), 2u);
    for (const auto& r : s["routes"]) {
      if (r["priority"] == 10) {
        EXPECT_TRUE(r["rules"].is_null());  // a frontend without routes
      } else {
        EXPECT_EQ(r["rules"][0], "PathPrefix:/metadata/");
      }
    }
  }
}

TEST(RouteValidationTest, NamesWhatIsMissing) {
  auto fn = [](const zv::Context&, const ApiRequest&, ApiResponse&) {};
  struct Case {
    Route route;
    std::string want;
  } cases[] = {{{"/x", {}, fn}, "route must have at least one method"},
               {{"  ", {"GET"}, fn}, "route must have a path"},
               {{"/x", {"GET"}, nullptr}, "route must have a handler"}};
  for (const auto& c : cases) {
    auto st = ValidateRoute(c.route);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), testing::StartsWith(c.want));
  }
  EXPECT_TRUE(ValidateRoute({"/x", {"GET"}, fn}));
}

TEST(ApiUtilsTest, StatesAndJsonLayout) {
  EXPECT_EQ(StateName(1), "HEALTHY");
  EXPECT_EQ(StateName(4), "UNHEALTHY_PEER");
  EXPECT_EQ(StateName(9), "9");
  EXPECT_EQ(apiutils::Marshal({{"a", {{"b", 1}}}}, true), "{\n\t\"a\": {\n\t\t\"b\": 1\n\t}\n}");
  ApiResponse res;
  apiutils::WriteErrorResponse(zv::Context::Background(), res, 400, "missing bundle id");
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.body, R"({"message":"missing bundle id"})");
}

// Each API request runs under a span of its own: a child of the caller's
// span when "uber-trace-id" names a valid one, a new trace otherwise.
TEST(RestHandlerTest, RequestsRunUnderTheCallersTrace) {
  namespace tr = server::tracing;
  auto node = nodeinfo::NewHolder(*nodeinfo::ParseServiceId("zvgw@01h0000000000000000000000"), "node-1");
  appcontext::Context app(zv::Context::Background(), nullptr, nullptr, node, nullptr);
  std::optional<tr::SpanContext> seen;
  auto routes = NewRoutesRegistry(app);
  routes->Register({"/trace-probe", {"GET"}, [&](const zv::Context& ctx, const ApiRequest&, ApiResponse&) {
                      seen = tr::SpanFromContext(ctx);
                    }});
  platform::gantry::InternalRouter router;
  NewHandler(routes, app)->AddRoutesTo(router);
  auto found = router.Find("GET", "/trace-probe");
  ASSERT_NE(found.handler, nullptr);

  struct Case {
    const char* header;
    bool child;
  };
  for (const Case c : {Case{"abc:12:0:1", true}, Case{"not-a-span", false}, Case{nullptr, false}}) {
    ApiRequest req;
    req.method = "GET";
    req.path = "/trace-probe";
    if (c.header) req.headers.set("uber-trace-id", c.header);
    ApiResponse res;
    seen.reset();
    (*found.handler)(req, res);
    ASSERT_TRUE(seen.has_value()) << (c.header ? c.header : "none");
    EXPECT_TRUE(seen->IsValid());
    EXPECT_EQ(res.headers["X-Zorvik-Node-Id"], "node-1");
    if (c.child) {
      EXPECT_EQ(seen->trace_id_low, 0xabcu);
      EXPECT_EQ(seen->parent_id, 0x12u);
      EXPECT_NE(seen->span_id, 0x12u);
    } else {
      EXPECT_EQ(seen->parent_id, 0u) << c.header;
    }
  }
}

}  // namespace
}  // namespace zv::router::application::rest
