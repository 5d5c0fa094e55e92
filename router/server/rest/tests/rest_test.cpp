#include "router/server/rest/rest.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tracing/span.h"
#include "router/service/support/support.h"

namespace zv::router::server::rest {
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
  namespace tr = platform::tracing;
  auto node = utils::nodeinfo::NewHolder(*utils::nodeinfo::ParseServiceId("zvgw@01h0000000000000000000000"), "node-1");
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

// The rules answer reads what the engine holds, in process: 500 before the
// engine has a configuration, the converted rules once it has.
TEST(RestHandlerTest, RoutingRulesComeFromTheRulesSource) {
  auto node = utils::nodeinfo::NewHolder(*utils::nodeinfo::ParseServiceId("zvgw@01h0000000000000000000000"), "node-1");
  appcontext::Context app(zv::Context::Background(), nullptr, nullptr, node, nullptr);
  auto handler = NewHandler(NewRoutesRegistry(app), app);
  platform::gantry::InternalRouter router;
  handler->AddRoutesTo(router);
  auto found = router.Find("GET", "/router/api/v1/routes");
  ASSERT_NE(found.handler, nullptr);
  auto call = [&] {
    ApiRequest req;
    req.method = "GET";
    req.path = "/router/api/v1/routes";
    ApiResponse res;
    (*found.handler)(req, res);
    return res;
  };

  EXPECT_EQ(call().status, 500u) << "no source yet";
  handler->SetRulesSource([] { return std::optional<nlohmann::json>(); });
  EXPECT_EQ(call().status, 500u) << "engine without configuration";
  handler->SetRulesSource([] {
    return std::optional<nlohmann::json>(nlohmann::json::parse(R"({
      "backends": {"zvmt_01-node1": {"servers": {"s": {"url": "http://localhost:8086", "weight": 1}}}},
      "frontends": {"f": {"backend": "zvmt_01-node1", "routes": {"r": {"rule": "PathPrefix:/metadata/"}}}}})"));
  });
  const auto res = call();
  EXPECT_EQ(res.status, 200u);
  const auto body = nlohmann::json::parse(res.body);
  ASSERT_EQ(body["services"].size(), 1u);
  EXPECT_EQ(body["services"][0]["name"], "zvmt_01-node1");
  EXPECT_EQ(body["services"][0]["routes"][0]["rules"][0], "PathPrefix:/metadata/");
}

// Makes archives in its own folder; the archive of bundle "gone" is never
// written, as when it vanished before it could be sent.
class fakeBundles : public service::support::BundleService {
 public:
  fakeBundles() : dir_(std::filesystem::temp_directory_path() / ("rest-bundles-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~fakeBundles() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  zv::Result<service::support::Bundle> CreateBundle(const zv::Context&, const service::support::BundleLayout& layout,
                                                    const service::support::BundleParameters&) override {
    const std::string path = (dir_ / (layout.BundleId + ".zip")).string();
    if (layout.BundleId != "gone") std::ofstream(path) << "PK-archive";
    return service::support::Bundle{layout.BundleId, path, "application/zip"};
  }
  void DeleteArchiveQuietly(const zv::Context&, const service::support::Bundle& bundle) override {
    deleted.push_back(bundle.Id);
    std::filesystem::remove(bundle.ArchivePath);
  }
  std::string Path(const std::string& id) const { return (dir_ / (id + ".zip")).string(); }
  std::vector<std::string> deleted;

 private:
  std::filesystem::path dir_;
};

class bundleServices : public appcontext::ServicesHolder {
 public:
  explicit bundleServices(std::shared_ptr<fakeBundles> bundles) : bundles_(std::move(bundles)) {}
  std::shared_ptr<appcontext::HealthService> Health() const override { return nullptr; }
  std::shared_ptr<appcontext::TopologyView> Topology() const override { return nullptr; }
  std::shared_ptr<service::support::BundleService> SupportBundle() const override { return bundles_; }
  zv::Context LocalTopologyDone() const override { return zv::Context::Background(); }

 private:
  std::shared_ptr<fakeBundles> bundles_;
};

// Routes that ask other nodes or build an archive run on the engine's slow
// executor; the quick ones stay on its API pool.
TEST(RestHandlerTest, SlowRoutesAskForTheirOwnExecutor) {
  auto node = utils::nodeinfo::NewHolder(*utils::nodeinfo::ParseServiceId("zvgw@01h0000000000000000000000"), "node-1");
  appcontext::Context app(zv::Context::Background(), nullptr, nullptr, node, nullptr);
  platform::gantry::InternalRouter router;
  NewHandler(NewRoutesRegistry(app), app)->AddRoutesTo(router);
  struct Case {
    const char* method;
    const char* path;
    bool slow;
  };
  for (const Case& c : {Case{"GET", "/router/api/v1/topology/health", true},
                        Case{"PUT", "/router/api/v1/system/support/bundle/b1", true},
                        Case{"GET", "/router/api/v1/topology/routes", false},
                        Case{"GET", "/router/api/v1/routes", false},
                        Case{"GET", "/router/api/v1/system/ping", false},
                        Case{"GET", "/router/api/v1/system/health", false}}) {
    auto found = router.Find(c.method, c.path);
    ASSERT_NE(found.handler, nullptr) << c.path;
    EXPECT_EQ(found.slow, c.slow) << c.path;
  }
}

// The archive is answered as a file the engine streams; it is deleted once
// the engine is done with it, and kept when it could not be opened.
TEST(RestHandlerTest, SupportBundleAnswersItsArchiveAsAFile) {
  auto node = utils::nodeinfo::NewHolder(*utils::nodeinfo::ParseServiceId("zvgw@01h0000000000000000000000"), "node-1");
  auto bundles = std::make_shared<fakeBundles>();
  auto config = std::make_shared<config::Holder>(config::Config{}, nullptr, zv::Context::Background());
  appcontext::Context app(zv::Context::Background(), nullptr, config, node,
                          std::make_shared<bundleServices>(bundles));
  platform::gantry::InternalRouter router;
  NewHandler(NewRoutesRegistry(app), app)->AddRoutesTo(router);
  auto call = [&](const std::string& id) {
    const std::string path = "/router/api/v1/system/support/bundle/" + id;
    auto found = router.Find("PUT", path);
    ApiRequest req;
    req.method = "PUT";
    req.path = path;
    req.params = found.params;
    req.headers.set("X-Zorvik-Service-Id", "zvgw@01h0000000000000000000000");
    req.body = "{}";
    ApiResponse res;
    (*found.handler)(req, res);
    return res;
  };

  ApiResponse res = call("b1");
  EXPECT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.file, bundles->Path("b1"));
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(res.headers["Content-Type"], "application/zip");
  EXPECT_EQ(res.headers["Content-Disposition"], "attachment; filename=b1.zip");
  EXPECT_TRUE(bundles->deleted.empty()) << "deleted before it was sent";
  ASSERT_TRUE(res.file_done);
  res.file_done(true);
  EXPECT_THAT(bundles->deleted, testing::ElementsAre("b1"));
  EXPECT_FALSE(std::filesystem::exists(bundles->Path("b1")));

  res = call("gone");
  EXPECT_EQ(res.status, 500u);
  EXPECT_THAT(res.body, testing::HasSubstr("it will not be deleted"));
  EXPECT_TRUE(res.file.empty());
  EXPECT_FALSE(res.file_done);
  EXPECT_THAT(bundles->deleted, testing::ElementsAre("b1"));
}

}  // namespace
}  // namespace zv::router::server::rest
