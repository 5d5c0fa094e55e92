#include "api/access/serviceregistry/serviceregistry.h"

#include <gtest/gtest.h>

#include "api/protoutil/testing/schema.h"
#include "api/protoutil/testing/wire.h"

namespace {

using namespace ::zv::api::access::serviceregistry;
namespace pt = zv::api::protoutil::testing;
using zv::api::protoutil::EnumString;

TEST(ServiceRegistrySchemaTest, FileAndServiceLayout) {
  pt::ExpectFileLayout(
      {.file_name = "serviceregistry.proto",
       .package = "com.zorvik.access.v1.serviceregistry",
       .imports = {},
       .messages = {"HeartbeatInfo", "ServiceInfo", "Endpoint", "SendHeartbeatResponse"},
       .enums = {"ServiceState"}});
  pt::ExpectRpcs("com.zorvik.access.v1.serviceregistry.ServiceRegistryResource",
                 {{"SendHeartbeat",
                   "/com.zorvik.access.v1.serviceregistry.ServiceRegistryResource/SendHeartbeat",
                   true, false}});
}

// One service as a router reports it: no last heartbeat.
void FillReported(ServiceInfo& s) {
  s.set_service_id("a@1");
  s.set_node_id("n");
  s.set_ip("1.2.3.4");
  s.set_state(HEALTHY);
  auto* endpoint = s.add_endpoints();
  endpoint->set_port(8082);
  endpoint->set_secure(true);
  endpoint->add_paths("/m/(.*)");
  s.set_router_id("r");
}

constexpr const char* kReportedHex =
    "0A 03 61 40 31 12 01 6E 1A 07 31 2E 32 2E 33 2E 34 20 01"
    " 2A 0E 08 92 3F 10 01 1A 07 2F 6D 2F 28 2E 2A 29 3A 01 72";

TEST(ServiceRegistryWireTest, Encodings) {
  pt::ExpectWire({
      {"NoServices", pt::Build<HeartbeatInfo>([](auto&) {}), ""},
      {"ReportedService", pt::Build<ServiceInfo>(FillReported), kReportedHex},
      {"Heartbeat", pt::Build<HeartbeatInfo>([](auto& m) {
         FillReported(*m.add_services());
         m.add_services()->set_state(SHUTTING_DOWN);
       }),
       "0A 26 0A 03 61 40 31 12 01 6E 1A 07 31 2E 32 2E 33 2E 34 20 01"
       " 2A 0E 08 92 3F 10 01 1A 07 2F 6D 2F 28 2E 2A 29 3A 01 72 0A 02 20 02"},
      {"LastHeartbeat",
       pt::Build<ServiceInfo>([](auto& m) { m.set_last_heartbeat(1600000000000); }),
       "30 80 80 BA BB C8 2E"},
      {"InsecureEndpointKeepsPathOrder", pt::Build<Endpoint>([](auto& m) {
         m.set_port(1);
         m.set_secure(false);
         m.add_paths("b");
         m.add_paths("a");
       }),
       "08 01 1A 01 62 1A 01 61"},
      {"Response", pt::Build<SendHeartbeatResponse>([](auto& m) { m.set_message("ok"); }),
       "0A 02 6F 6B"},
  });
  EXPECT_EQ(pt::DecodeHex<ServiceInfo>(kReportedHex).last_heartbeat(), 0);
}

TEST(ServiceRegistryWireTest, UnnamedStateIsKeptAndIsNotHealthy) {
  auto service = pt::ExpectRoundTrip<ServiceInfo>("0A 01 61 20 07");
  EXPECT_EQ(static_cast<int>(service.state()), 7);
  EXPECT_EQ(EnumString(service.state()), "7");
  EXPECT_NE(service.state(), HEALTHY);
}

TEST(ServiceRegistryEnumTest, Names) {
  EXPECT_EQ(ServiceState_name(),
            (zv::api::protoutil::EnumNameTable{{0, "SERVICE_STATE_UNSPECIFIED"},
                                               {1, "HEALTHY"},
                                               {2, "SHUTTING_DOWN"},
                                               {3, "UNHEALTHY"},
                                               {4, "UNHEALTHY_PEER"}}));
  EXPECT_EQ(ServiceState_value().at("UNHEALTHY_PEER"), 4);
}

}  // namespace
