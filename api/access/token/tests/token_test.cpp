#include "api/access/token/token.h"

#include <gtest/gtest.h>

#include "api/protoutil/testing/schema.h"
#include "api/protoutil/testing/wire.h"

namespace {

using namespace ::zv::api::access::token;
namespace pt = zv::api::protoutil::testing;
using zv::api::protoutil::EnumString;

TEST(TokenSchemaTest, FileAndServiceLayout) {
  pt::ExpectFileLayout(
      {.file_name = "token.proto",
       .package = "com.zorvik.access.v1.token",
       .imports = {"google/protobuf/wrappers.proto"},
       .messages = {"OrderBy", "SearchTokenRequest", "SearchTokenResponse", "TokenDetails",
                    "TokenCreateRefreshRequest", "CreatedTokenResponse", "RevokeTokenRequest",
                    "RevokeTokenResponse", "TokenExistsRequest", "TokenExistsResponse"},
       .enums = {}});
  const auto* order_by = OrderBy::descriptor();
  ASSERT_EQ(order_by->enum_type_count(), 2);
  EXPECT_EQ(order_by->enum_type(0)->full_name(), "com.zorvik.access.v1.token.OrderBy.Direction");
  EXPECT_EQ(order_by->enum_type(1)->full_name(), "com.zorvik.access.v1.token.OrderBy.ColumnOrder");
  pt::ExpectRpcs(
      "com.zorvik.access.v1.token.TokenResource",
      {{"CreateOrRefreshToken", "/com.zorvik.access.v1.token.TokenResource/CreateOrRefreshToken",
        false, false},
       {"RevokeToken", "/com.zorvik.access.v1.token.TokenResource/RevokeToken", false, false},
       {"SearchUserTokens", "/com.zorvik.access.v1.token.TokenResource/SearchUserTokens", false,
        false},
       {"Exists", "/com.zorvik.access.v1.token.TokenResource/Exists", false, false}});
}

TEST(TokenWireTest, Encodings) {
  pt::ExpectWire({
      {"CreateRequestEveryField", pt::Build<TokenCreateRefreshRequest>([](auto& m) {
         m.set_grant_type("g");
         m.mutable_refresh_token()->set_value("r");
         m.set_scope("s");
         m.mutable_username()->set_value("u");
         m.mutable_audience()->set_value("a");
         m.mutable_expires_in()->set_value(30);
         m.set_refreshable(true);
         m.mutable_token_extension()->set_value("e");
         m.mutable_issuer()->set_value("i");
       }),
       "0A 01 67 12 03 0A 01 72 1A 01 73 22 03 0A 01 75 2A 03 0A 01 61 32 02 08 1E 38 01"
       " 42 03 0A 01 65 4A 03 0A 01 69"},
      {"DefaultsNotWritten", pt::Build<TokenCreateRefreshRequest>([](auto& m) {
         m.set_grant_type("");
         m.set_scope("");
         m.set_refreshable(false);
       }),
       ""},
      {"ZeroLifetimeIsStillGiven",
       pt::Build<TokenCreateRefreshRequest>([](auto& m) { m.mutable_expires_in()->set_value(0); }),
       "32 00"},
      {"EmptyUsernameIsStillGiven",
       pt::Build<TokenCreateRefreshRequest>([](auto& m) { m.mutable_username()->set_value(""); }),
       "22 00"},
      {"CreatedToken", pt::Build<CreatedTokenResponse>([](auto& m) {
         m.set_access_token("t");
         m.set_expires_in(60);
         m.set_scope("s");
         m.set_token_type("b");
       }),
       "0A 01 74 18 3C 22 01 73 2A 01 62"},
      {"CreatedTokenWithRefresh",
       pt::Build<CreatedTokenResponse>([](auto& m) { m.mutable_refresh_token()->set_value("r"); }),
       "12 03 0A 01 72"},
      {"ExistsRequest", pt::Build<TokenExistsRequest>([](auto& m) { m.set_token_id("j"); }),
       "0A 01 6A"},
      {"Exists", pt::Build<TokenExistsResponse>([](auto& m) { m.set_exists(true); }), "08 01"},
      {"Revoke", pt::Build<RevokeTokenRequest>([](auto& m) { m.set_token("t"); }), "0A 01 74"},
      {"RevokeResponse", pt::Build<RevokeTokenResponse>([](auto&) {}), ""},
      {"SearchEveryField", pt::Build<SearchTokenRequest>([](auto& m) {
         m.set_filter("f");
         m.mutable_order_by()->set_order_by_col(OrderBy::EXPIRY);
         m.mutable_order_by()->set_direction(OrderBy::ASC);
         m.set_cursor(2);
         m.set_limit(10);
         m.set_only_revocable(true);
       }),
       "0A 01 66 12 04 08 04 10 01 20 02 28 0A 30 01"},
      {"SearchWithEmptyOrder", pt::Build<SearchTokenRequest>([](auto& m) { m.mutable_order_by(); }),
       "12 00"},
      {"SearchResult", pt::Build<SearchTokenResponse>([](auto& m) {
         auto* t = m.add_tokens();
         t->set_token_id("i");
         t->set_issuer("s");
         t->set_subject("u");
         t->set_issued_at(1);
         t->set_expiry(2);
         t->set_refreshable(true);
         t->set_revocable(true);
         m.set_cursor(3);
       }),
       "0A 11 0A 01 69 12 01 73 1A 01 75 20 01 28 02 30 01 38 01 10 03"},
  });
}

TEST(TokenWireTest, AbsentAndEmptyDiffer) {
  auto absent = pt::DecodeHex<TokenCreateRefreshRequest>("");
  EXPECT_FALSE(absent.has_expires_in());
  EXPECT_FALSE(absent.has_username());
  auto zero = pt::DecodeHex<TokenCreateRefreshRequest>("32 00 22 00");
  ASSERT_TRUE(zero.has_expires_in());
  EXPECT_EQ(zero.expires_in().value(), 0);
  ASSERT_TRUE(zero.has_username());
  EXPECT_EQ(zero.username().value(), "");

  // An order that is present but empty reads as ISSUED_AT, DESC.
  auto search = pt::DecodeHex<SearchTokenRequest>("12 00");
  ASSERT_TRUE(search.has_order_by());
  EXPECT_EQ(EnumString(search.order_by().order_by_col()), "ISSUED_AT");
  EXPECT_EQ(EnumString(search.order_by().direction()), "DESC");
  EXPECT_FALSE(pt::DecodeHex<SearchTokenRequest>("").has_order_by());

  EXPECT_FALSE(pt::DecodeHex<TokenExistsResponse>("").exists());
}

TEST(TokenWireTest, UnusedNumberThreeIsKeptAsUnrecognised) {
  auto search = pt::ExpectRoundTrip<SearchTokenRequest>("0A 01 66 18 05");
  EXPECT_EQ(search.filter(), "f");
  search.DiscardUnknownFields();
  EXPECT_EQ(pt::EncodeHex(search), "0A 01 66");
}

TEST(TokenEnumTest, DirectionIsNumberedDescFirst) {
  struct Case {
    int number;
    const char* direction;
    const char* column;
  } cases[] = {
      {0, "DESC", "ISSUED_AT"}, {1, "ASC", "TOKEN_ID"}, {5, "5", "REFRESHABLE"}, {7, "7", "7"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EnumString(static_cast<OrderBy::Direction>(c.number)), c.direction);
    EXPECT_EQ(EnumString(static_cast<OrderBy::ColumnOrder>(c.number)), c.column);
  }
  auto unknown = pt::ExpectRoundTrip<OrderBy>("08 07 10 07");
  EXPECT_EQ(static_cast<int>(unknown.direction()), 7);
  EXPECT_EQ(OrderBy_Direction_value().at("ASC"), 1);
  EXPECT_EQ(OrderBy_ColumnOrder_name().at(4), "EXPIRY");
}

}  // namespace
