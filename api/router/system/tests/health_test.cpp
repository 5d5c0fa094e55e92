#include "api/router/system/health.h"

#include <gtest/gtest.h>

#include "api/protoutil/testing/schema.h"
#include "api/protoutil/testing/wire.h"

namespace {

using namespace ::zv::api::router::system;

namespace pt = zv::api::protoutil::testing;

TEST(HealthSchemaTest, FileAndServiceLayout) {
  pt::ExpectFileLayout({.file_name = "health.proto",
                        .package = "com.zorvik.router.v1.system",
                        .imports = {},
                        .messages = {"PingRequest", "PingResponse"},
                        .enums = {}});
  pt::ExpectRpcs("com.zorvik.router.v1.system.HealthResource",
                 {{"Ping", "/com.zorvik.router.v1.system.HealthResource/Ping", false, false}});
}

TEST(HealthWireTest, Encodings) {
  pt::ExpectWire({
      {"PingRequest", pt::Build<PingRequest>([](auto&) {}), ""},
      {"EmptyPingResponse", pt::Build<PingResponse>([](auto&) {}), ""},
      {"PingResponseOK", pt::Build<PingResponse>([](auto& m) { m.set_message("OK"); }),
       "0A 02 4F 4B"},
  });
  EXPECT_EQ(pt::DecodeHex<PingResponse>("").message(), "");
}

TEST(HealthWireTest, FieldsOfLaterVersionsSurvive) {
  auto response = pt::ExpectRoundTrip<PingResponse>("0A 02 4F 4B 10 01");
  EXPECT_EQ(response.message(), "OK");
}

}  // namespace
