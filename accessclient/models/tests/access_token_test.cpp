#include <gtest/gtest.h>

#include <chrono>

#include "accessclient/models/access_token.h"
#include "accessclient/models/service_id.h"
#include "accessclient/models/system.h"
#include "accessclient/models/trace_id.h"

namespace zv::accessclient::models {
namespace {

JwtAccessToken WithClaims(const char* json) {
  JwtAccessToken t;
  t.ClaimsSet = AccessClaims::parse(json);
  return t;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(JwtAccessTokenTest, ClaimGetters) {
  const JwtAccessToken t = WithClaims(
      R"({"sub":"jfac@01/users/bob","scp":"applied-permissions/user","iss":"jfac@01","jti":"id-1",)"
      R"("ext":"{\"revocable\":true}","exp":1700000000.9,"iat":1699999000})");
  EXPECT_EQ(t.GetSubject(), "jfac@01/users/bob");
  EXPECT_EQ(t.GetScope(), "applied-permissions/user");
  EXPECT_EQ(t.GetIssuer(), "jfac@01");
  EXPECT_EQ(t.GetTokenId(), "id-1");
  EXPECT_EQ(t.GetExtension(), R"({"revocable":true})");
  EXPECT_EQ(t.GetExpiry(), 1700000000);
  EXPECT_EQ(t.GetIssuedAt(), 1699999000);

  const JwtAccessToken odd = WithClaims(R"({"sub":5,"exp":"1700000000","iat":true})");
  EXPECT_EQ(odd.GetSubject(), "");
  EXPECT_EQ(odd.GetScope(), "");
  EXPECT_EQ(odd.GetExpiry(), 0);  // a text is not a number for the getter
  EXPECT_EQ(odd.GetIssuedAt(), 0);
}

TEST(JwtAccessTokenTest, AudienceForms) {
  struct Case {
    const char* claims;
    std::vector<std::string> aud;
  };
  const Case cases[] = {
      {R"({"aud":"zvmt@1"})", {"zvmt@1"}},
      {R"({"aud":["zvmt@1",5,"*@*"]})", {"zvmt@1", "*@*"}},
      {R"({"aud":{"a":"b"}})", {}},
      {R"({"aud":7})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(WithClaims(c.claims).GetAudience(), c.aud) << c.claims;
}

TEST(JwtAccessTokenTest, ValidChecksExpiryAndNotBefore) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::string claims;
    std::string error;  // empty: valid
    std::uint32_t flags;
  };
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  const Case cases[] = {
      {R"({})", "", 0},
      {R"({"exp":0,"nbf":0})", "", 0},
      {R"({"exp":)" + n(now) + "}", "", 0},  // the last valid second
      {R"({"exp":)" + n(now - 1) + "}", "Token is expired", kValidationErrorExpired},
      {R"({"exp":)" + n(now - 1) + ".9}", "Token is expired", kValidationErrorExpired},
      {R"({"exp":")" + n(now - 1) + R"("})", "Token is expired", kValidationErrorExpired},  // decimal text
      {R"({"exp":"soon"})", "", 0},                                                       // unparsable text: 0
      {R"({"exp":true})", "", 0},
      {R"({"nbf":)" + n(now + 1) + "}", "Token is not valid yet", kValidationErrorNotValidYet},
      {R"({"nbf":)" + n(now) + "}", "", 0},
      {R"({"iat":)" + n(now + 1000) + "}", "", 0},  // iat is not checked
      {R"({"exp":9223372036854775808})", "", 0},  // 2^63 saturates into the far future
      {R"({"exp":18446744073709551616})", "", 0},
      {R"({"exp":1e300})", "", 0},
      {R"({"exp":"9223372036854775808"})", "", 0},
      {R"({"nbf":-9223372036854775809})", "", 0},  // far in the past
      {R"({"exp":)" + n(now - 1) + R"(,"nbf":)" + n(now + 1) + "}", "Token is not valid yet",
       kValidationErrorExpired | kValidationErrorNotValidYet},
  };
  for (const auto& c : cases) {
    auto st = ValidAt(AccessClaims::parse(c.claims), now);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.claims;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.claims;
    EXPECT_EQ(st.error().Text(), c.error) << c.claims;
    const auto* v = st.error().As<ValidationError>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Errors, c.flags) << c.claims;
    EXPECT_FALSE(v->NoErrors());
  }

  EXPECT_FALSE(VerifyExpiresAt(AccessClaims::parse("{}"), now, true));
  EXPECT_TRUE(WithClaims(("{\"exp\":" + n(Now() + 60) + "}").c_str()).Valid().has_value());
  EXPECT_FALSE(WithClaims(("{\"exp\":" + n(Now() - 1) + "}").c_str()).Valid().has_value());
}

TEST(JwtAccessTokenTest, NumbersSaturateInsteadOfWrapping) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1700000000.9", 1700000000},
      {"-1.5", -1},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"18446744073709551615", INT64_MAX},
      {"1e300", INT64_MAX},
      {"-9223372036854775809", INT64_MIN},
      {"-1e300", INT64_MIN},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(IntegerPart(AccessClaims::parse(c.json)), c.want) << c.json;
  EXPECT_EQ(WithClaims(R"({"exp":9223372036854775808,"iat":1e300})").GetExpiry(), INT64_MAX);
  EXPECT_EQ(WithClaims(R"({"iat":1e300})").GetIssuedAt(), INT64_MAX);
}

TEST(JwtAccessTokenTest, AudienceMatchesTheVerifyingService) {
  struct Case {
    const char* claims;
    bool match;
  };
  const Case cases[] = {
      {R"({"aud":"*"})", true},
      {R"({"aud":"zvmt@abc"})", true},
      {R"({"aud":"zvmt@*"})", true},
      {R"({"aud":"*@abc"})", true},
      {R"({"aud":" zvmt@abc\t"})", true},
      {R"({"aud":["x@y", 3, "*@abc"]})", true},
      {R"({"aud":"ZVMT@abc"})", false},
      {R"({"aud":"zvmt@abc@x"})", false},
      {R"({"aud":"zvev@x zvmt@abc"})", false},
      {R"({"aud":"zvmt"})", false},
      {R"({"aud":{"zvmt":"abc"}})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudienceMatches(AccessClaims::parse(c.claims), "zvmt", "abc"), c.match) << c.claims;
  }
  EXPECT_FALSE(AudienceMatches(AccessClaims::parse(R"({"aud":"*"})"), "", ""));
}

TEST(JwtAccessTokenTest, NewAccessTokenTakesTheReadToken) {
  auto none = NewAccessToken(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "cant create JwtAccessToken for empty token");

  platform::jws::Token read;
  read.header = {{"alg", "RS256"}};
  read.claims = nlohmann::ordered_json::array();
  auto wrong = NewAccessToken(&read);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "the received token claims are not of type Access Claims");

  read.claims = {{"sub", "x"}};
  read.raw = "h.c.s";
  read.signature_part = "s";
  auto ok = NewAccessToken(&read);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->TokenValue, "h.c.s");
  EXPECT_EQ(ok->SignedJwt, "s");
  EXPECT_EQ(ok->JwsHeader["alg"], "RS256");
  EXPECT_EQ(ok->GetSubject(), "x");

  VerifyResult valid{.Token = *ok};
  EXPECT_TRUE(valid.IsValid());
  VerifyResult invalid{.VerificationError = Error("token revoked")};
  EXPECT_TRUE(invalid.IsInvalid());
}

TEST(ModelsSmallTest, ServiceIdUserAgentAndTraceId) {
  const ServiceId id{"zvmt", "abc"};
  EXPECT_EQ(id.GetFormatName(), "zvmt@abc");
  EXPECT_EQ((ServiceVersion{"metadata", "1.2.3", "abc123"}.GetFormattedUserAgent()), "metadata/1.2.3 abc123");

  const TraceIdSupplier supplier = DefaultTraceIdSupplier();
  EXPECT_EQ(supplier.OutgoingHeader, "uber-trace-id");
  EXPECT_EQ(supplier.Extract(Context::Background()), "");
  EXPECT_EQ(supplier.Extract(Context::Background().WithValue(kTraceIdContextKey, std::string("4bf92f3577b34da6"))),
            "4bf92f3577b34da6");
}

}  // namespace
}  // namespace zv::accessclient::models
