#include "api/access/config/config.h"

#include <gtest/gtest.h>

#include "api/protoutil/testing/schema.h"
#include "api/protoutil/testing/wire.h"

namespace {

using namespace ::zv::api::access::config;
namespace pt = zv::api::protoutil::testing;
using zv::api::protoutil::EnumString;

TEST(ConfigSchemaTest, FileAndServiceLayout) {
  pt::ExpectFileLayout({.file_name = "platform_config.proto",
                        .package = "com.zorvik.access.v1.config",
                        .imports = {},
                        .messages = {"ConfigModel", "SetConfigResponse", "GetConfigRequest",
                                     "OnConfigAffectedRequest", "AffectedConfigsResponse"},
                        .enums = {"ConfigUpdateType"}});
  pt::ExpectRpcs(
      "com.zorvik.access.v1.config.PlatformConfigResource",
      {{"SetConfig", "/com.zorvik.access.v1.config.PlatformConfigResource/SetConfig", false, false},
       {"GetConfig", "/com.zorvik.access.v1.config.PlatformConfigResource/GetConfig", false, false},
       {"OnConfigAffected", "/com.zorvik.access.v1.config.PlatformConfigResource/OnConfigAffected",
        false, true}});
  // Declared in camel case: the JSON name is the declared one.
  EXPECT_EQ(ConfigModel::descriptor()->FindFieldByNumber(1)->name(), "configKey");
  EXPECT_EQ(ConfigModel::descriptor()->FindFieldByNumber(1)->json_name(), "configKey");
  EXPECT_EQ(GetConfigRequest::descriptor()->FindFieldByNumber(1)->name(), "configKey");
}

TEST(ConfigWireTest, Encodings) {
  pt::ExpectWire({
      {"Entry", pt::Build<ConfigModel>([](auto& m) {
         m.set_configkey("k");
         m.set_config("{}");
         m.set_revision(2);
       }),
       "0A 01 6B 12 02 7B 7D 18 02"},
      {"EntryWithoutValueOrRevision", pt::Build<ConfigModel>([](auto& m) {
         m.set_configkey("k");
         m.set_config("");
         m.set_revision(0);
       }),
       "0A 01 6B"},
      {"GetRequest", pt::Build<GetConfigRequest>([](auto& m) { m.set_configkey("k"); }),
       "0A 01 6B"},
      {"SetResponse", pt::Build<SetConfigResponse>([](auto&) {}), ""},
      {"StreamRequest", pt::Build<OnConfigAffectedRequest>([](auto&) {}), ""},
      {"Update", pt::Build<AffectedConfigsResponse>([](auto& m) {
         m.mutable_configuration()->set_configkey("k");
         m.set_type(UPDATE);
       }),
       "0A 03 0A 01 6B 10 01"},
      {"FullInvalidation",
       pt::Build<AffectedConfigsResponse>([](auto& m) { m.set_type(FULL_INVALIDATION); }), "10 02"},
      {"KeepAlive", pt::Build<AffectedConfigsResponse>([](auto& m) { m.set_type(KEEP_ALIVE); }),
       "10 03"},
      {"Unspecified", pt::Build<AffectedConfigsResponse>([](auto& m) { m.set_type(UNSPECIFIED); }),
       ""},
  });
}

TEST(ConfigWireTest, UnnamedUpdateTypeIsKept) {
  auto change = pt::ExpectRoundTrip<AffectedConfigsResponse>("10 04");
  EXPECT_EQ(static_cast<int>(change.type()), 4);
  EXPECT_EQ(EnumString(change.type()), "4");
  EXPECT_EQ(pt::DecodeHex<AffectedConfigsResponse>("").type(), UNSPECIFIED);
  EXPECT_EQ(pt::DecodeHex<ConfigModel>("0A 01 6B").revision(), 0);
}

TEST(ConfigEnumTest, NumbersDifferFromThePermissionStream) {
  EXPECT_EQ(ConfigUpdateType_name(),
            (zv::api::protoutil::EnumNameTable{
                {0, "UNSPECIFIED"}, {1, "UPDATE"}, {2, "FULL_INVALIDATION"}, {3, "KEEP_ALIVE"}}));
  EXPECT_EQ(ConfigUpdateType_value().at("KEEP_ALIVE"), 3);
}

}  // namespace
