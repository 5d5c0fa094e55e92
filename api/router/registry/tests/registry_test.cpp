#include "api/router/registry/registry.h"

#include <gtest/gtest.h>

#include "api/protoutil/testing/schema.h"
#include "api/protoutil/testing/wire.h"
#include "api/protoutil/text.h"

namespace {

using namespace ::zv::api::router::registry;

namespace pt = zv::api::protoutil::testing;

TEST(RegistrySchemaTest, FileAndServiceLayout) {
  pt::ExpectFileLayout({.file_name = "registry.proto",
                        .package = "com.zorvik.router.v1.registry",
                        .imports = {},
                        .messages = {"UnregisterServiceResponse", "RegisterServiceResponse",
                                     "RegisterServiceRequest", "UnregisterServiceRequest",
                                     "HealthCheckEndpoint", "LocalEndpoint", "RoutePath"},
                        .enums = {"EndpointProtocol"}});
  pt::ExpectRpcs(
      "com.zorvik.router.v1.registry.ServiceResource",
      {{"RegisterService", "/com.zorvik.router.v1.registry.ServiceResource/RegisterService", false,
        false},
       {"UnregisterService", "/com.zorvik.router.v1.registry.ServiceResource/UnregisterService",
        false, false}});
}

TEST(RegistryWireTest, Encodings) {
  pt::ExpectWire({
      {"ZeroRequest", pt::Build<RegisterServiceRequest>([](auto&) {}), ""},
      {"RegisterServiceResponse", pt::Build<RegisterServiceResponse>([](auto&) {}), ""},
      {"UnregisterServiceResponse", pt::Build<UnregisterServiceResponse>([](auto&) {}), ""},
      {"FullRequest", pt::Build<RegisterServiceRequest>([](auto& m) {
         m.set_service_id("a@b");
         m.set_node_id("n");
         auto* endpoint = m.add_endpoints();
         endpoint->set_port(8080);
         endpoint->set_protocol(HTTP1);
         auto* path = endpoint->add_paths();
         path->set_match("/m");
         path->set_replace("/");
         m.mutable_health_check_endpoint()->set_port(9);
         m.mutable_health_check_endpoint()->set_path("/p");
       }),
       "0A 03 61 40 62 12 01 6E 1A 0E 08 90 3F 10 01 1A 07 0A 02 2F 6D 12 01 2F"
       " 22 06 08 09 12 02 2F 70"},
      {"PresentEmptyHealthCheck",
       pt::Build<RegisterServiceRequest>([](auto& m) { m.mutable_health_check_endpoint(); }),
       "22 00"},
      {"Unregister", pt::Build<UnregisterServiceRequest>([](auto& m) {
         m.set_service_id("s");
         m.set_node_id("n");
       }),
       "0A 01 73 12 01 6E"},
      {"UnspecifiedProtocolNotWritten", pt::Build<LocalEndpoint>([](auto& m) { m.set_port(1); }),
       "08 01"},
      {"HTTP2", pt::Build<LocalEndpoint>([](auto& m) { m.set_protocol(HTTP2); }), "10 02"},
      {"EqualPathsStayTwo", pt::Build<LocalEndpoint>([](auto& m) {
         m.add_paths()->set_match("/a");
         m.add_paths()->set_match("/a");
         m.add_paths()->set_match("/b");
       }),
       "1A 04 0A 02 2F 61 1A 04 0A 02 2F 61 1A 04 0A 02 2F 62"},
      {"EndpointsInCallerOrder", pt::Build<RegisterServiceRequest>([](auto& m) {
         m.add_endpoints()->set_port(2);
         m.add_endpoints()->set_port(1);
       }),
       "1A 02 08 02 1A 02 08 01"},
  });
}

TEST(RegistryWireTest, UnnamedProtocolIsKept) {
  auto endpoint = pt::ExpectRoundTrip<LocalEndpoint>("10 07");
  EXPECT_EQ(static_cast<int>(endpoint.protocol()), 7);
  EXPECT_EQ(zv::api::protoutil::EnumString(endpoint.protocol()), "7");
  EXPECT_EQ(zv::api::protoutil::EnumString(HTTP1), "HTTP1");
}

TEST(RegistryWireTest, UndeclaredFieldsRoundTripUntilDiscarded) {
  // Field 9 (varint 1) on the request and inside its endpoint.
  auto request = pt::ExpectRoundTrip<RegisterServiceRequest>("0A 01 73 1A 02 48 01 48 01");
  EXPECT_EQ(request.service_id(), "s");

  auto discarded = request;
  discarded.DiscardUnknownFields();
  EXPECT_EQ(pt::EncodeHex(discarded), "0A 01 73 1A 00");

  request.Clear();
  EXPECT_EQ(pt::EncodeHex(request), "");
}

TEST(RegistryMessageTest, AbsentHealthCheckReadsAsZero) {
  RegisterServiceRequest request;
  request.set_service_id("s");
  EXPECT_FALSE(request.has_health_check_endpoint());
  EXPECT_EQ(request.health_check_endpoint().port(), 0);
  EXPECT_EQ(request.health_check_endpoint().path(), "");
  EXPECT_TRUE(request.endpoints().empty());
}

TEST(RegistryMessageTest, MergeKeepsSetTextAndAppendsLists) {
  RegisterServiceRequest into;
  into.set_service_id("a@b");
  into.add_endpoints()->set_port(1);
  RegisterServiceRequest from;
  from.set_node_id("n");
  from.add_endpoints()->set_port(2);
  into.MergeFrom(from);
  EXPECT_EQ(into.service_id(), "a@b");
  EXPECT_EQ(into.node_id(), "n");
  EXPECT_EQ(pt::EncodeHex(into), "0A 03 61 40 62 12 01 6E 1A 02 08 01 1A 02 08 02");
}

TEST(RegistryTextTest, LogForm) {
  UnregisterServiceRequest request;
  request.set_service_id("zvmt@01");
  request.set_node_id("node-1");
  EXPECT_EQ(zv::api::protoutil::CompactText(request), R"(service_id:"zvmt@01" node_id:"node-1" )");

  RegisterServiceRequest full;
  full.set_service_id("zvmt@01");
  auto* endpoint = full.add_endpoints();
  endpoint->set_port(8080);
  endpoint->set_protocol(HTTP1);
  endpoint->add_paths()->set_match("/metadata/(.*)");
  EXPECT_EQ(
      GoFormat(full, false),
      R"x(service_id:"zvmt@01" endpoints:<port:8080 protocol:HTTP1 paths:<match:"/metadata/(.*)" > > )x");
}

}  // namespace
