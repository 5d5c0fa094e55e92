#include "api/access/serviceregistry/topology.h"

#include <gtest/gtest.h>

#include <string>

#include "api/protoutil/testing/wire.h"

namespace {

using namespace ::zv::api::access::serviceregistry;
namespace pt = zv::api::protoutil::testing;

// The topology that every variant below spells.
HeartbeatInfo Expected() {
  HeartbeatInfo topology;
  auto* metadata = topology.add_services();
  metadata->set_service_id("zvmt@01");
  metadata->set_node_id("node-1");
  metadata->set_ip("192.0.2.10");
  metadata->set_state(HEALTHY);
  auto* endpoint = metadata->add_endpoints();
  endpoint->set_port(8082);
  endpoint->set_secure(true);
  endpoint->add_paths("/metadata/(.*)");
  endpoint->add_paths("/metadata");
  metadata->set_last_heartbeat(1600000000000);
  metadata->set_router_id("node-1");
  auto* event = topology.add_services();
  event->set_service_id("zvev@02");
  event->set_state(UNHEALTHY_PEER);
  event->set_last_heartbeat(9007199254740993);  // above 2^53: must not pass through a double
  return topology;
}

struct Variant {
  const char* name;
  const char* json;
};

TEST(TopologyTest, NameStylesStateFormsAndNumberFormsDecodeAlike) {
  const Variant variants[] = {
      {"DeclaredNamesStateNumberJsonNumbers", R"j({"services": [
          {"service_id": "zvmt@01", "node_id": "node-1", "ip": "192.0.2.10", "state": 1,
           "endpoints": [{"port": 8082, "secure": true, "paths": ["/metadata/(.*)", "/metadata"]}],
           "last_heartbeat": 1600000000000, "router_id": "node-1"},
          {"service_id": "zvev@02", "state": 4, "last_heartbeat": 9007199254740993}]})j"},
      {"JsonNamesStateNameDecimalText", R"j({"services": [
          {"serviceId": "zvmt@01", "nodeId": "node-1", "ip": "192.0.2.10", "state": "HEALTHY",
           "endpoints": [{"port": "8082", "secure": true, "paths": ["/metadata/(.*)", "/metadata"]}],
           "lastHeartbeat": "1600000000000", "routerId": "node-1"},
          {"serviceId": "zvev@02", "state": "UNHEALTHY_PEER", "lastHeartbeat": "9007199254740993"}]})j"},
      {"MixedStylesAndUndeclaredMembersEverywhere", R"j({"version": 3, "services": [
          {"service_id": "zvmt@01", "nodeId": "node-1", "ip": "192.0.2.10", "state": "HEALTHY",
           "region": {"name": "eu", "zones": [1, 2]},
           "endpoints": [{"port": 8082, "secure": true, "paths": ["/metadata/(.*)", "/metadata"],
                          "weight": 0.5, "tags": null}],
           "lastHeartbeat": "1600000000000", "router_id": "node-1", "extra": [{"a": []}]},
          {"serviceId": "zvev@02", "state": 4, "last_heartbeat": 9007199254740993,
           "endpoints": [], "router_id": "", "ip": null}],
        "generated": "2020-09-13T12:26:40Z"})j"},
  };
  const HeartbeatInfo expected = Expected();
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    auto topology = ParseTopology(v.json);
    ASSERT_TRUE(topology.has_value()) << topology.error().Text();
    EXPECT_TRUE(pt::SameMessage(expected, *topology));
  }
}

TEST(TopologyTest, EdgeForms) {
  struct Case {
    const char* name;
    const char* json;
    const char* hex;  // the decoded topology's encoding
  } cases[] = {
      {"EmptyObject", "{}", ""},
      {"NullServices", R"j({"services": null})j", ""},
      {"EmptyServices", R"j({"services": []})j", ""},
      {"MissingMembersAreZero", R"j({"services": [{}]})j", "0A 00"},
      {"UnnamedStateNumberIsKept", R"j({"services": [{"state": 7}]})j", "0A 02 20 07"},
      {"UnknownStateNameReadsAsUnspecified", R"j({"services": [{"state": "RUNNING"}]})j", "0A 00"},
      {"Whitespace", " \n{ \"services\" : [ { \"ip\" : \"a\" } ] }\n", "0A 03 1A 01 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto topology = ParseTopology(c.json);
    ASSERT_TRUE(topology.has_value()) << topology.error().Text();
    EXPECT_EQ(pt::EncodeHex(*topology), c.hex);
  }
  auto unnamed = ParseTopology(R"j({"services": [{"state": 7}]})j");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(zv::api::protoutil::EnumString(unnamed->services(0).state()), "7");
}

TEST(TopologyTest, MalformedAnswersFail) {
  const std::string deep = "{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}";
  const Variant cases[] = {
      {"Empty", ""},
      {"NotJson", "<html>502 Bad Gateway</html>"},
      {"Truncated", R"j({"services": [{"serviceId": "zvmt@01")j"},
      {"ServicesNotAList", R"j({"services": "zvmt@01"})j"},
      {"PortNotANumber", R"j({"services": [{"endpoints": [{"port": "eighty"}]}]})j"},
      {"FractionalHeartbeat", R"j({"services": [{"lastHeartbeat": 1.5}]})j"},
      {"PortOutOfRange", R"j({"services": [{"endpoints": [{"port": 4294967296}]}]})j"},
      {"TopLevelList", R"j([{"serviceId": "zvmt@01"}])j"},
      // An unknown member named "" must not turn into services or endpoints.
      {"EmptyMemberNameInService", R"j({"services": [{"": [{"ip": "192.0.2.9"}]}]})j"},
      {"EmptyMemberNameInEndpoint", R"j({"services": [{"endpoints": [{"": [{}]}]}]})j"},
      {"EmptyMemberNameAtTop", R"j({"": [], "services": []})j"},
      {"NestedTooDeep", deep.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto topology = ParseTopology(c.json);
    ASSERT_FALSE(topology.has_value());
    EXPECT_EQ(topology.error().Kind(), zv::ErrorKind::kInvalidArgument);
    EXPECT_FALSE(topology.error().Text().empty());
  }
}

}  // namespace
