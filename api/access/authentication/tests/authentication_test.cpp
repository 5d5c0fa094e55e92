#include "api/access/authentication/authentication.h"

#include <gtest/gtest.h>

#include "api/protoutil/testing/schema.h"
#include "api/protoutil/testing/wire.h"

namespace {

using namespace ::zv::api::access::authentication;
namespace pt = zv::api::protoutil::testing;

TEST(AuthenticationSchemaTest, FileAndServiceLayout) {
  pt::ExpectFileLayout({.file_name = "authentication.proto",
                        .package = "com.zorvik.access.v1.authentication",
                        .imports = {"google/protobuf/wrappers.proto"},
                        .messages = {"TokenVerifyRequest", "TokenVerifyResponse"},
                        .enums = {}});
  pt::ExpectRpcs(
      "com.zorvik.access.v1.authentication.AuthenticationResource",
      {{"VerifyToken", "/com.zorvik.access.v1.authentication.AuthenticationResource/VerifyToken",
        false, false}});
}

TEST(AuthenticationWireTest, Encodings) {
  pt::ExpectWire({
      {"TokenAlone", pt::Build<TokenVerifyRequest>([](auto& m) { m.set_token("t"); }), "0A 01 74"},
      {"EmptyToken", pt::Build<TokenVerifyRequest>([](auto& m) { m.set_token(""); }), ""},
      {"Audience", pt::Build<TokenVerifyRequest>([](auto& m) { m.set_verify_audience("a"); }),
       "12 01 61"},
      {"Refusal", pt::Build<TokenVerifyResponse>([](auto& m) {
         m.set_successful(false);
         m.set_reason("no");
       }),
       "1A 02 6E 6F"},
      {"Acceptance", pt::Build<TokenVerifyResponse>([](auto& m) { m.set_successful(true); }),
       "10 01"},
      {"AccessTokenPresentButEmpty",
       pt::Build<TokenVerifyResponse>([](auto& m) { m.mutable_access_token(); }), "0A 00"},
      {"AccessToken",
       pt::Build<TokenVerifyResponse>([](auto& m) { m.mutable_access_token()->set_value("x"); }),
       "0A 03 0A 01 78"},
  });
}

TEST(AuthenticationWireTest, EmptyAnswerIsARefusalWithoutAccessToken) {
  auto response = pt::DecodeHex<TokenVerifyResponse>("");
  EXPECT_FALSE(response.successful());
  EXPECT_EQ(response.reason(), "");
  EXPECT_FALSE(response.has_access_token());

  // A present wrapper holding empty text differs from an absent one.
  auto present = pt::DecodeHex<TokenVerifyResponse>("0A 00");
  EXPECT_TRUE(present.has_access_token());
  EXPECT_EQ(present.access_token().value(), "");
}

TEST(AuthenticationWireTest, FieldsOfLaterVersionsSurvive) {
  auto response = pt::ExpectRoundTrip<TokenVerifyResponse>("10 01 20 05 2A 01 7A");
  EXPECT_TRUE(response.successful());
}

}  // namespace
