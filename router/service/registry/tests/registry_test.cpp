#include "router/service/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "router/dao/model/testing/sample.h"

namespace zv::router::service::registry {
namespace {

namespace reg = ::zv::api::router::registry;
namespace model = ::zv::router::dao::model;

constexpr const char* kNode = "node1";
const Self kSelf{kNode, {8082, 8046, 8049}};

model::RegisterServiceRequest Valid(const std::string& id = "zvmt@abc") {
  return model::testing::SampleRegistration(id, kNode);
}

TEST(ValidateServiceTest, Table) {
  struct Case {
    const char* name;
    std::function<void(model::RegisterServiceRequest&)> change;
    std::string want;  // "" for valid; else a substring of the message
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"second endpoint over HTTP2",
       [](auto& r) {
         auto* ep = r.add_endpoints();
         ep->set_port(8062);
         ep->set_protocol(reg::HTTP2);
         ep->add_paths()->set_match("/com\\.zorvik\\.event\\..*");
       },
       ""},
      {"health check on port 0", [](auto& r) { r.mutable_health_check_endpoint()->set_port(0); }, ""},
      {"protocol 3 passes here and fails at the route file",
       [](auto& r) { r.mutable_endpoints(0)->set_protocol(static_cast<reg::EndpointProtocol>(3)); }, ""},
      {"no @", [](auto& r) { r.set_service_id("zvmtabc"); }, "invalid service id format: 'zvmtabc'"},
      {"two @", [](auto& r) { r.set_service_id("zv@mt@abc"); }, "invalid service id format: 'zv@mt@abc'"},
      {"bad type", [](auto& r) { r.set_service_id("zv.mt@abc"); }, "invalid service type: 'zv.mt'"},
      {"empty node id checked before endpoints",
       [](auto& r) {
         r.set_node_id("");
         r.clear_endpoints();
       },
       "empty node id"},
      {"another node's id", [](auto& r) { r.set_node_id("node2"); }, "node id 'node2' is not the node id of this router"},
      {"no endpoints", [](auto& r) { r.clear_endpoints(); }, "service must expose at least one endpoint"},
      {"no paths reported before the protocol",
       [](auto& r) {
         r.mutable_endpoints(0)->clear_paths();
         r.mutable_endpoints(0)->set_protocol(reg::ENDPOINT_PROTOCOL_UNSPECIFIED);
       },
       "each service endpoint must have at least one corresponding path"},
      {"empty matcher", [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match(""); },
       "each service endpoint path must contain a matcher"},
      {"invalid regex", [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/a/(.*"); },
       "service contains an invalid endpoint path matcher: /a/(.*; missing )"},
      {"unspecified protocol names the port",
       [](auto& r) { r.mutable_endpoints(0)->set_protocol(reg::ENDPOINT_PROTOCOL_UNSPECIFIED); },
       "service contains an endpoint with unspecified protocol: 8086"},
      {"no health check", [](auto& r) { r.clear_health_check_endpoint(); }, "service must expose a health check endpoint"},
      {"health check without path", [](auto& r) { r.mutable_health_check_endpoint()->set_path(""); },
       "service must expose a health check endpoint"},
      // Values that would reshape or widen the route rules.
      {"comma splits the rule", [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/a,/router/(.*)"); },
       "contains \",\""},
      {"regex operator silently made literal",
       [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/api/v[12]/(.*)"); }, "only a literal path"},
      {"router REST paths", [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/router/(.*)"); },
       "router's own paths"},
      {"router gRPC paths",
       [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/com\\.zorvik\\.router\\..*"); },
       "router's own paths"},
      // Ports: in range, and never one of the router's own entry points.
      {"endpoint port 0", [](auto& r) { r.mutable_endpoints(0)->set_port(0); }, "invalid port: 0"},
      {"endpoint port 70000", [](auto& r) { r.mutable_endpoints(0)->set_port(70000); }, "invalid port: 70000"},
      {"endpoint port negative", [](auto& r) { r.mutable_endpoints(0)->set_port(-1); }, "invalid port: -1"},
      {"endpoint port 65535", [](auto& r) { r.mutable_endpoints(0)->set_port(65535); }, ""},
      {"health check port 70000", [](auto& r) { r.mutable_health_check_endpoint()->set_port(70000); },
       "health check endpoint with an invalid port: 70000"},
      {"external entry point", [](auto& r) { r.mutable_endpoints(0)->set_port(8082); }, "would forward to itself"},
      {"internal entry point", [](auto& r) { r.mutable_endpoints(0)->set_port(8046); }, "would forward to itself"},
      {"engine API entry point", [](auto& r) { r.mutable_endpoints(0)->set_port(8049); }, "would forward to itself"},
      {"exact match without leading slash", [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("api/ping"); },
       "must begin with \"/\""},
      {"exact match with leading slash", [](auto& r) {
         r.mutable_endpoints(0)->mutable_paths(0)->set_match("/api/ping");
         r.mutable_endpoints(0)->mutable_paths(0)->set_replace("/ping");
       }, ""},
      {"replacement with another group",
       [](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_replace("/x/$2"); }, "replacement"},
  };
  for (const auto& c : cases) {
    auto r = Valid();
    c.change(r);
    auto st = ValidateService(*model::NewLocalService(r), kSelf);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().Text(), testing::HasSubstr(c.want)) << c.name;
    }
  }
}

class FakeLocalTopology : public LocalTopology {
 public:
  zv::Status AddService(const zv::Context&, const model::LocalServicePtr& s) override {
    if (fail_add) return zv::Fail(zv::Error("disk full"));
    map.Put({s});
    return zv::Ok();
  }
  void SetShuttingDownState(const zv::Context&, const std::string& name) override { shutting_down.push_back(name); }
  zv::Result<std::vector<model::LocalServicePtr>> GetAllPersistedLocalServices(const zv::Context&) override {
    if (!persisted) return zv::Fail(zv::Error("no folder"));
    return *persisted;
  }
  model::LocalServicePtr GetLocalService(const std::string& name) override { return map.Get(name); }
  void StartHeartbeatStream(const zv::Context&) override { heartbeat_started = true; }

  model::SafeLocalServiceMap map;
  bool fail_add = false;
  std::optional<std::vector<model::LocalServicePtr>> persisted;
  std::vector<std::string> shutting_down;
  bool heartbeat_started = false;
};

class FakeRoutes : public routes::Handler {
 public:
  zv::Status AddLocalServiceRoute(const zv::Context&, const model::LocalService&) override { return zv::Ok(); }
  zv::Status ClearAllRoutes(const zv::Context&) override {
    calls.push_back("clear");
    return fail_clear ? zv::Fail(zv::Error("busy")) : zv::Ok();
  }
  zv::Status CreateServerRoutes(const zv::Context&) override {
    calls.push_back("server");
    return zv::Ok();
  }
  zv::Status CreateUnhealthyNodeRoute(const zv::Context&) override { return zv::Ok(); }
  void RemoveLocalServiceRoute(const zv::Context&, const std::string& name) override { calls.push_back("remove " + name); }
  void RemoveUnhealthyNodeRoute(const zv::Context&) override {}
  zv::Result<bool> SetExternalRoutesIfChanged(const zv::Context&, const model::ExternalServices&) override {
    return false;
  }
  std::vector<std::string> calls;
  bool fail_clear = false;
};

class RegistryTest : public testing::Test {
 protected:
  std::shared_ptr<FakeLocalTopology> topology_ = std::make_shared<FakeLocalTopology>();
  std::shared_ptr<FakeRoutes> routes_ = std::make_shared<FakeRoutes>();
  HandlerPtr registry_ = NewHandler(topology_, nullptr, routes_, kSelf);
  zv::Context ctx_ = zv::Context::Background();
};

TEST_F(RegistryTest, RegisterStatuses) {
  auto bad = Valid();
  bad.clear_endpoints();
  auto st = registry_->RegisterService(ctx_, model::NewLocalService(bad));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st->error_message(), "service must expose at least one endpoint");
  EXPECT_EQ(topology_->map.Len(), 0u);

  topology_->fail_add = true;
  st = registry_->RegisterService(ctx_, model::NewLocalService(Valid()));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st->error_message(), "disk full");

  topology_->fail_add = false;
  EXPECT_FALSE(registry_->RegisterService(ctx_, model::NewLocalService(Valid())));
  // The same service again replaces itself.
  auto again = model::NewLocalService(Valid());
  EXPECT_FALSE(registry_->RegisterService(ctx_, again));
  EXPECT_EQ(topology_->map.Get("zvmt_abc-node1"), again);
}

// A service on another host (the development host adjustment) may use a
// port number that is one of the router's own here.
TEST(ValidateServiceTest, EntryPointPortOnAnotherHostIsAccepted) {
  auto r = Valid();
  r.mutable_endpoints(0)->set_port(8082);
  auto service = model::NewLocalService(r);
  EXPECT_FALSE(ValidateService(*service, kSelf));
  service->SetHostName("devbox");
  EXPECT_TRUE(ValidateService(*service, kSelf));
}

TEST_F(RegistryTest, RefusalsNameValuesCutToABoundedLength) {
  struct Case {
    const char* name;
    std::function<void(model::RegisterServiceRequest&)> change;
  };
  const std::string huge(1 << 20, 'a');
  const Case cases[] = {
      {"matcher", [&](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/" + huge + "/,(.*)"); }},
      {"invalid regex", [&](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_match("/" + huge + "(.*"); }},
      {"replacement", [&](auto& r) { r.mutable_endpoints(0)->mutable_paths(0)->set_replace("/" + huge + "$2"); }},
      {"service id", [&](auto& r) { r.set_service_id("zv@" + huge + "@x"); }},
      {"node id", [&](auto& r) { r.set_node_id(huge); }},
  };
  for (const auto& c : cases) {
    auto r = Valid();
    c.change(r);
    auto st = registry_->RegisterService(ctx_, model::NewLocalService(r));
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(st->error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_LE(st->error_message().size(), 1100u) << c.name;
    EXPECT_THAT(st->error_message(), testing::HasSubstr("aaaa...")) << c.name;
  }
  EXPECT_EQ(topology_->map.Len(), 0u);
}

TEST_F(RegistryTest, NamesThatClashAreRefusedNotOverwritten) {
  auto first = model::NewLocalService(Valid("zv_a@b"));
  ASSERT_FALSE(registry_->RegisterService(ctx_, first));
  // zv@a_b has the same route and file name as zv_a@b.
  auto st = registry_->RegisterService(ctx_, model::NewLocalService(Valid("zv@a_b")));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(st->error_message(), testing::HasSubstr("'zv_a@b'"));
  EXPECT_EQ(topology_->map.Get("zv_a_b-node1"), first);
}

TEST_F(RegistryTest, UnregisterMarksAndRemovesByUniqueName) {
  registry_->UnregisterService(ctx_, "zvmt@abc", "node.1");
  EXPECT_THAT(topology_->shutting_down, testing::ElementsAre("zvmt_abc-node_1"));
  EXPECT_THAT(routes_->calls, testing::ElementsAre("remove zvmt_abc-node_1"));
}

TEST_F(RegistryTest, InitRoutesRestoresValidPersistedServices) {
  auto foreign = Valid("zvev@abc");
  foreign.set_node_id("node2");
  auto broken = Valid("zvrp@abc");
  broken.mutable_endpoints(0)->clear_paths();
  topology_->persisted = {model::NewLocalService(Valid()), model::NewLocalService(foreign),
                          model::NewLocalService(broken)};
  ASSERT_TRUE(registry_->InitRoutes(ctx_, false));
  EXPECT_THAT(routes_->calls, testing::ElementsAre("clear", "server"));
  EXPECT_EQ(topology_->map.Len(), 1u);
  EXPECT_TRUE(topology_->map.Get("zvmt_abc-node1"));
}

TEST_F(RegistryTest, InitRoutesVariants) {
  topology_->persisted = {model::NewLocalService(Valid())};
  ASSERT_TRUE(registry_->InitRoutes(ctx_, true));
  EXPECT_EQ(topology_->map.Len(), 0u);

  // An unreadable store restores nothing but is no start-up failure.
  topology_->persisted.reset();
  EXPECT_TRUE(registry_->InitRoutes(ctx_, false));

  routes_->fail_clear = true;
  routes_->calls.clear();
  EXPECT_FALSE(registry_->InitRoutes(ctx_, false));
  EXPECT_THAT(routes_->calls, testing::ElementsAre("clear"));
}

TEST(AdjustLocalServiceIfDevEnvTest, Table) {
  using Metadata = std::multimap<std::string, std::string>;
  struct Case {
    const char* name;
    const char* env;
    std::optional<Metadata> metadata;
    std::string want_host;
  };
  const Case cases[] = {
      {"forwarded from another host", "devhost", Metadata{{"x-forwarded-for", "10.0.0.5"}}, "devhost"},
      {"forwarded from 127.0.0.1", "devhost", Metadata{{"x-forwarded-for", "127.0.0.1"}}, "localhost"},
      {"forwarded from localhost", "devhost", Metadata{{"x-forwarded-for", "localhost"}}, "localhost"},
      {"direct call", "devhost", Metadata{}, "localhost"},
      {"no metadata", "devhost", std::nullopt, "localhost"},
      {"variable unset", nullptr, Metadata{{"x-forwarded-for", "10.0.0.5"}}, "localhost"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("ZV_ROUTER_DEV_DOCKER_HOSTNAME", c.env, 1);
    } else {
      ::unsetenv("ZV_ROUTER_DEV_DOCKER_HOSTNAME");
    }
    auto s = model::NewLocalService(Valid());
    AdjustLocalServiceIfDevEnv(zv::Context::Background(), *s, c.metadata ? &*c.metadata : nullptr);
    EXPECT_EQ(s->HostName(), c.want_host) << c.name;
  }
  ::unsetenv("ZV_ROUTER_DEV_DOCKER_HOSTNAME");
}

}  // namespace
}  // namespace zv::router::service::registry
