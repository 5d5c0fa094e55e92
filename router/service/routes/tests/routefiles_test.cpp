#include "router/service/routes/routefiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <chrono>

namespace zv::router::service::routes {
namespace {

namespace reg = ::zv::api::router::registry;
namespace model = ::zv::router::dao::model;

// Compares as TOML data, so layout and key order do not matter.
void ExpectSameToml(const std::string& got, const std::string& want) {
  toml::table g, w;
  ASSERT_NO_THROW(g = toml::parse(got)) << got;
  ASSERT_NO_THROW(w = toml::parse(want)) << want;
  EXPECT_TRUE(g == w) << "got:\n" << got << "\nwant:\n" << want;
}

TEST(RouteFilesTest, RouterRoutes) {
  ExpectSameToml(RouterRoutesFile(8047, 8049), R"(
[frontends.router-grpc]
entryPoints = ["internal"]
backend = "router-grpc"
routes.match.rule = "PathPrefix: /com.zorvik.router."

[frontends.router-rest-internal]
entryPoints = ["internal"]
backend = "router-rest"
routes.match.rule = "PathPrefix: /router/"

[frontends.router-rest-internal-gantry]
entryPoints = ["internal"]
backend = "router-rest"
routes.match.rule = "Path: /router/api/v1/gantry/{endpoint:health|api},/router/api/v1/gantry/api/{endpoint:.*}"
routes.replace.rule = "ReplacePathRegex: ^/router/api/v1/gantry/(health|api(/.*)?)$ /$1"

[frontends.router-rest-external]
entryPoints = ["external"]
backend = "router-rest"
priority = 9999
routes.match.rule = "Path: /router/api/v1/system/{path:(ping|health)}"

[backends.router-grpc.servers.server1]
url = "h2c://localhost:8047"
[backends.router-rest.servers.server1]
url = "http://localhost:8049"
[backends.blackhole]
)");
}

TEST(RouteFilesTest, UnhealthyNodeCatchAll) {
  ExpectSameToml(UnhealthyNodeRouteFile(), R"(
[frontends.unhealthy-node]
entryPoints = ["external"]
backend = "blackhole"
priority = 9000
routes.match.rule = "PathPrefix: /"
[backends]
)");
}

model::LocalServicePtr Service(std::vector<std::vector<std::pair<std::string, std::string>>> endpoints,
                               reg::EndpointProtocol second_protocol = reg::HTTP2) {
  model::RegisterServiceRequest r;
  r.set_service_id("zvmt@abc");
  r.set_node_id("node.1");
  int i = 0;
  for (const auto& paths : endpoints) {
    auto* ep = r.add_endpoints();
    ep->set_port(i == 0 ? 8086 : 8062);
    ep->set_protocol(i == 0 ? reg::HTTP1 : second_protocol);
    for (const auto& [m, rep] : paths) {
      auto* p = ep->add_paths();
      p->set_match(m);
      p->set_replace(rep);
    }
    ++i;
  }
  return model::NewLocalService(r);
}

TEST(RouteFilesTest, LocalServiceRuleForms) {
  auto s = Service({{{"/metadata/(.*)", "/$1"}, {"/api/v1/ping", ""}, {"/x/.*", ""}, {"/x/(.*)", "/y/$1"}},
                    {{"/exact", "/other"}, {"/com\\.zorvik\\.event\\..*", ""}}});
  auto got = LocalRouteFile(*s);
  ASSERT_TRUE(got) << got.error().Text();
  ExpectSameToml(*got, R"(
[frontends.zvmt_abc-node_1-0-rule0]
entryPoints = ["internal", "external"]
backend = "zvmt_abc-node_1-0"
routes.match.rule = "PathPrefixStrip: /metadata/"

[frontends.zvmt_abc-node_1-0-rule1]
entryPoints = ["internal", "external"]
backend = "zvmt_abc-node_1-0"
routes.match.rule = "Path: /api/v1/ping"

[frontends.zvmt_abc-node_1-0-rule2]
entryPoints = ["internal", "external"]
backend = "zvmt_abc-node_1-0"
routes.match.rule = "PathPrefix: /x/"

[frontends.zvmt_abc-node_1-0-rule3]
entryPoints = ["internal", "external"]
backend = "zvmt_abc-node_1-0"
routes.match.rule = "PathPrefixStrip: /x/"
routes.replace.rule = "AddPrefix: /y"

[frontends.zvmt_abc-node_1-1-rule0]
entryPoints = ["internal", "external"]
backend = "zvmt_abc-node_1-1"
routes.match.rule = "PathStrip: /exact"
routes.replace.rule = "AddPrefix: /other"

[frontends.zvmt_abc-node_1-1-rule1]
entryPoints = ["internal", "external"]
backend = "zvmt_abc-node_1-1"
routes.match.rule = "PathPrefix: /com.zorvik.event."

[backends.zvmt_abc-node_1-0.servers.server1]
url = "http://localhost:8086"
[backends.zvmt_abc-node_1-1.servers.server1]
url = "h2c://localhost:8062"
)");
}

TEST(RouteFilesTest, LocalServiceUsesItsHostName) {
  auto s = Service({{{"/metadata/(.*)", "/$1"}}});
  s->SetHostName("devbox");
  auto got = LocalRouteFile(*s);
  ASSERT_TRUE(got);
  EXPECT_EQ(toml::parse(*got).at_path("backends.zvmt_abc-node_1-0.servers.server1.url").value_or(std::string()),
            "http://devbox:8086");
}

TEST(RouteFilesTest, LocalServiceRefusals) {
  auto bad_protocol = Service({{{"/m/(.*)", "/$1"}}, {{"/n/(.*)", "/$1"}}}, static_cast<reg::EndpointProtocol>(3));
  EXPECT_EQ(LocalRouteFile(*bad_protocol).error().Text(), "unsupported protocol '3'");
  // Defence in depth: an unchecked registration still cannot shape a rule.
  auto injected = Service({{{"/a,/router/(.*)", "/$1"}}});
  EXPECT_FALSE(LocalRouteFile(*injected));
}

// Injection through values a remote router reported: the TOML stays one
// table per name and every rule keeps its single argument.
TEST(RouteFilesTest, ValuesNeverReshapeTheFile) {
  auto s = Service({{{"/a\"]\n[frontends.evil]\nbackend = \"x", ""}}});
  EXPECT_FALSE(LocalRouteFile(*s));
}

model::ExternalServices External(std::vector<std::pair<std::string, std::vector<model::externalServiceNode>>> paths,
                                 const std::string& service = "zvmt_a") {
  auto svc = std::make_shared<model::externalService>();
  svc->UniqueName = service;
  for (auto& [p, nodes] : paths) {
    for (auto& n : nodes) svc->PathToNodesMap[p].push_back(std::make_shared<model::externalServiceNode>(n));
  }
  return {svc};
}

model::externalServiceNode Node(const std::string& id, bool local = false, bool secure = false,
                                const std::string& ip = "10.0.0.1") {
  return {"zvmt_a-" + id, id, local, ip, 8082, secure};
}

TEST(RouteFilesTest, RemoteServiceWithoutLocalInstance) {
  auto got = ExternalRoutesFile(zv::Context::Background(),
                                External({{"/metadata/(.*)", {Node("A"), Node("B", false, true, "10.0.0.2")}}}));
  ExpectSameToml(got, R"(
[frontends.zvmt_a-0-zvmt_a-A]
entryPoints = ["internal", "external"]
backend = "zvmt_a-A"
priority = 2014
routes.match.rule = "Path: /{part0:metadata}/{part1:(.*)}"
routes.route_to.rule = "Headers: X-Zorvik-Route-To,A"
headers.customrequestheaders.X-Zorvik-Route-To = ""

[frontends.zvmt_a-0-zvmt_a-B]
entryPoints = ["internal", "external"]
backend = "zvmt_a-B"
priority = 2014
routes.match.rule = "Path: /{part0:metadata}/{part1:(.*)}"
routes.route_to.rule = "Headers: X-Zorvik-Route-To,B"
headers.customrequestheaders.X-Zorvik-Route-To = ""

[frontends.zvmt_a-0-blackhole]
entryPoints = ["internal", "external"]
backend = "blackhole"
priority = 1014
routes.match.rule = "Path: /{part0:metadata}/{part1:(.*)}"
routes.route_to.rule = "HeadersRegexp: X-Zorvik-Route-To,.*"

[frontends.zvmt_a-0]
entryPoints = ["internal", "external"]
backend = "zvmt_a-0"
routes.match.rule = "Path: /{part0:metadata}/{part1:(.*)}"

[backends.zvmt_a-0.servers]
server0 = { url = "http://10.0.0.1:8082", weight = 1 }
server1 = { url = "https://10.0.0.2:8082", weight = 1 }
[backends.zvmt_a-A.servers.server]
url = "http://10.0.0.1:8082"
weight = 1
[backends.zvmt_a-B.servers.server]
url = "https://10.0.0.2:8082"
weight = 1
)");
}

TEST(RouteFilesTest, RemoteServiceWithLocalInstanceHasNoBalancedRoute) {
  auto got = toml::parse(ExternalRoutesFile(zv::Context::Background(), External({{"/m/(.*)", {Node("A", true)}}})));
  EXPECT_TRUE(got.at_path("frontends.zvmt_a-0-zvmt_a-A").is_table());
  EXPECT_TRUE(got.at_path("frontends.zvmt_a-0-blackhole").is_table());
  EXPECT_FALSE(got.at_path("frontends.zvmt_a-0"));
  EXPECT_FALSE(got.at_path("backends.zvmt_a-0"));
  EXPECT_TRUE(got.at_path("backends.zvmt_a-A").is_table());
}

// While the local instance is down, the balanced route to the remote nodes
// ranks above the local route file's frontends (which rank by the length of
// their rule texts) and below the blackhole of pinned requests.
TEST(RouteFilesTest, RemoteNodesStandInForALocalInstanceThatIsDown) {
  auto services = External({{"/metadata/(.*)", {Node("B")}}});
  std::const_pointer_cast<model::externalService>(services[0])->LocalDown = true;
  auto got = toml::parse(ExternalRoutesFile(zv::Context::Background(), services));
  EXPECT_EQ(got.at_path("frontends.zvmt_a-0.priority").value<std::int64_t>(), 914);
  EXPECT_EQ(got.at_path("frontends.zvmt_a-0.backend").value<std::string>(), "zvmt_a-0");
  EXPECT_EQ(got.at_path("frontends.zvmt_a-0-blackhole.priority").value<std::int64_t>(), 1014);
  EXPECT_EQ(got.at_path("backends.zvmt_a-0.servers.server0.url").value<std::string>(), "http://10.0.0.1:8082");

  auto local = LocalRouteFile(*Service({{{"/metadata/(.*)", "/api/v1/$1"}}}));
  ASSERT_TRUE(local) << local.error().Text();
  auto local_doc = toml::parse(*local);
  std::int64_t rank = 0;
  for (const auto& [name, route] : *local_doc.at_path("frontends.zvmt_abc-node_1-0-rule0.routes").as_table()) {
    rank += static_cast<std::int64_t>(route.as_table()->get("rule")->value<std::string>()->size());
  }
  EXPECT_LT(rank, 914) << *local;
}

TEST(RouteFilesTest, BackslashesReachTheEngineAsRegistered) {
  auto text = ExternalRoutesFile(zv::Context::Background(), External({{"/com\\.zorvik\\.event\\..*", {Node("A")}}}));
  // However the writer quotes it, the engine reads the pattern as registered.
  EXPECT_EQ(toml::parse(text).at_path("frontends.zvmt_a-0.routes.match.rule").value_or(std::string()),
            "Path: /{part0:com\\.zorvik\\.event\\..*}");
}

TEST(RouteFilesTest, RemoteValuesThatCannotBeRoutedAreLeftOut) {
  struct Case {
    const char* name;
    model::ExternalServices services;
  };
  const Case cases[] = {
      {"comma in path", External({{"/a,/router/(.*)", {Node("A")}}})},
      {"path under /router/", External({{"/router/(.*)", {Node("A")}}})},
      {"node id that splits the header rule", External({{"/m/(.*)", {Node("A;PathPrefix:/")}}})},
      {"node id with a comma", External({{"/m/(.*)", {Node("A,B")}}})},
      {"address that is no host", External({{"/m/(.*)", {Node("A", false, false, "evil.com/x#")}}})},
  };
  for (const auto& c : cases) {
    auto doc = toml::parse(ExternalRoutesFile(zv::Context::Background(), c.services));
    EXPECT_TRUE(doc["frontends"].as_table()->empty()) << c.name;
    EXPECT_TRUE(doc["backends"].as_table()->empty()) << c.name;
  }
}

TEST(RouteFilesTest, IPv6AddressesAreBracketed) {
  auto doc = toml::parse(
      ExternalRoutesFile(zv::Context::Background(), External({{"/m/(.*)", {Node("A", false, false, "fe80::1")}}})));
  EXPECT_EQ(doc.at_path("backends.zvmt_a-A.servers.server.url").value_or(std::string()), "http://[fe80::1]:8082");
}

TEST(RouteFilesTest, ClashingNamesDoNotOverwriteEachOther) {
  // The node "0" of zvmt@a has the unique name zvmt_a-0, the balanced
  // backend name of the service's first path.
  auto doc = toml::parse(ExternalRoutesFile(zv::Context::Background(), External({{"/m/(.*)", {Node("0")}}})));
  // The path is left out whole rather than written with one backend
  // standing for two things.
  EXPECT_TRUE(doc["backends"].as_table()->empty());
  EXPECT_TRUE(doc["frontends"].as_table()->empty());

  // Two services whose ids sanitise alike: the second is left out.
  auto first = External({{"/m/(.*)", {Node("A")}}});
  auto second = External({{"/n/(.*)", {{"zvmt_a-A", "A", false, "10.9.9.9", 9999, false}}}});
  first.push_back(second[0]);
  doc = toml::parse(ExternalRoutesFile(zv::Context::Background(), first));
  EXPECT_EQ(doc.at_path("backends.zvmt_a-A.servers.server.url").value_or(std::string()), "http://10.0.0.1:8082");
  EXPECT_TRUE(doc.at_path("frontends.zvmt_a-0").is_table());
}

TEST(RouteFilesTest, ExternalFileIsDeterministic) {
  auto services = External({{"/b/(.*)", {Node("B"), Node("A")}}, {"/a/(.*)", {Node("A")}}});
  EXPECT_EQ(ExternalRoutesFile(zv::Context::Background(), services),
            ExternalRoutesFile(zv::Context::Background(), services));
  auto doc = toml::parse(ExternalRoutesFile(zv::Context::Background(), services));
  // Paths in byte order: /a/(.*) is index 0.
  EXPECT_EQ(doc.at_path("frontends.zvmt_a-0.routes.match.rule").value_or(std::string()),
            "Path: /{part0:a}/{part1:(.*)}");
}

}  // namespace
}  // namespace zv::router::service::routes
