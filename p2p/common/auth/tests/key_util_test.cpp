#include "p2p/common/auth/key_util.h"

#include <gtest/gtest.h>

#include <set>

namespace zv::p2p::common::keyutil {
namespace {

TEST(Pkcs7, PadsToABlockOf32) {
  struct Case {
    size_t len, padded;
    char value;
  };
  const Case cases[] = {{0, 32, 32}, {1, 32, 31}, {16, 32, 16}, {31, 32, 1}, {32, 64, 32}, {33, 64, 31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string key(c.len, 'k');
    const std::string out = Pkcs7(key);
    ASSERT_EQ(out.size(), c.padded);
    EXPECT_EQ(out.substr(0, c.len), key);
    EXPECT_EQ(out.substr(c.len), std::string(c.padded - c.len, c.value));
  }
}

TEST(VerifyNotOutOfDate, ExpiryAtTheExactMillisecond) {
  accessclient::utils::jointoken::JoinClaims claims;
  claims.ExpiresAt = 1'700'000'003'600;
  struct Case {
    std::int64_t now;
    bool ok;
  };
  const Case cases[] = {{1'700'000'000'000, true}, {1'700'000'003'599, true}, {1'700'000'003'600, false},
                        {1'700'000'003'601, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto st = VerifyNotOutOfDate(claims, c.now);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "token expires at 1700000003600 but verification faild at " + std::to_string(c.now));
    }
  }
  claims.ExpiresAt = 0;  // no expiry claim: already out of date
  EXPECT_FALSE(VerifyNotOutOfDate(claims).has_value());
}

TEST(GenerateJoinKey, ThirtyTwoLowerHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string k = GenerateJoinKey();
    ASSERT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(CertificateClaims, OmitsEmptyAndReadsBack) {
  CertificateClaims c;
  EXPECT_EQ(c.ToJson().dump(), "{}");
  c.IssuedAt = 10;
  c.ExpiresAt = 20;
  c.PublicKey = "TUlJ";
  c.SubjectIpOrDns = "10.0.0.1";
  EXPECT_EQ(c.ToJson().dump(), R"({"exp":20,"iat":10,"public_key":"TUlJ","subject_ip_or_dns":"10.0.0.1"})");
  auto back = CertificateClaims::FromJson(nlohmann::json::parse(c.ToJson().dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->SubjectIpOrDns, "10.0.0.1");
  EXPECT_EQ(back->ExpiresAt, 20);
  for (const char* bad : {R"({"exp":"20"})", R"({"public_key":5})", "[]"}) {
    EXPECT_FALSE(CertificateClaims::FromJson(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zv::p2p::common::keyutil
