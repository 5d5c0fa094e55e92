#include "platform/jws/jws.h"

#include <gtest/gtest.h>

#include "platform/jws/base64.h"
#include "platform/jws/tests/test_keys.h"

namespace zv::platform::jws {
namespace {

using nlohmann::ordered_json;
using testing::Ec;
using testing::Rsa2048;

Key Secret(std::string s) { return *Key::Hmac(std::move(s)); }

// A token assembled by hand, for forms that Sign would never produce.
std::string Compact(std::string_view header, std::string_view claims, std::string_view sig) {
  return Base64UrlEncode(header) + "." + Base64UrlEncode(claims) + "." + Base64UrlEncode(sig);
}

struct AlgCase {
  Algorithm alg;
  Key key;
};

std::vector<AlgCase> AllAlgorithms() {
  return {
      {Algorithm::kHS256, Secret("0123456789abcdef0123456789abcdef")},
      {Algorithm::kHS384, Secret("another secret")},
      {Algorithm::kHS512, Secret("x")},
      {Algorithm::kRS256, Rsa2048()},
      {Algorithm::kRS384, Rsa2048()},
      {Algorithm::kRS512, Rsa2048()},
      {Algorithm::kES256, Ec(Curve::kP256)},
      {Algorithm::kES384, Ec(Curve::kP384)},
      {Algorithm::kES512, Ec(Curve::kP521)},
  };
}

// The key a verifier holds: the public half where there is one.
Key VerifierOf(const Key& key) { return key.Type() == KeyType::kHmac ? key : *key.Public(); }

TEST(JwsTest, EveryAlgorithmRoundTripsAndKeepsMemberOrder) {
  const ordered_json claims = {{"z", 1}, {"a", "text"}, {"m", {{"nested", true}}}};
  for (const auto& c : AllAlgorithms()) {
    SCOPED_TRACE(std::string(AlgorithmName(c.alg)));
    auto token = Sign(c.alg, claims, c.key);
    ASSERT_TRUE(token.has_value()) << token.error().Text();

    auto parsed = ParseAndVerify(*token, VerifierOf(c.key), {c.alg});
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->header.dump(), R"({"alg":")" + std::string(AlgorithmName(c.alg)) + R"(","typ":"JWT"})");
    EXPECT_EQ(parsed->claims.dump(), R"({"z":1,"a":"text","m":{"nested":true}})");
    EXPECT_EQ(parsed->raw, *token);
    EXPECT_EQ(parsed->signing_input + "." + parsed->signature_part, *token);
    if (c.alg == Algorithm::kES256) {
      EXPECT_EQ(parsed->signature.size(), 64u);
    }
    if (c.alg == Algorithm::kES512) {
      EXPECT_EQ(parsed->signature.size(), 132u);
    }
  }
}

TEST(JwsTest, HeaderIsWrittenAsGiven) {
  const ordered_json header = {{"alg", "HS256"}, {"kid", "abc123"}, {"typ", "JWT"}};
  auto token = Sign(header, {{"iat", 1}}, Secret("k"));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->substr(0, token->find('.')), Base64UrlEncode(R"({"alg":"HS256","kid":"abc123","typ":"JWT"})"));
}

TEST(JwsTest, TamperedTokensFailTheSignature) {
  for (const auto& c : AllAlgorithms()) {
    SCOPED_TRACE(std::string(AlgorithmName(c.alg)));
    const std::string token = *Sign(c.alg, {{"sub", "alice"}}, c.key);
    const auto dot1 = token.find('.');
    const auto dot2 = token.rfind('.');
    const std::string header = token.substr(0, dot1);
    const std::string sig = token.substr(dot2 + 1);

    const std::string other_claims = header + "." + Base64UrlEncode(R"({"sub":"mallory"})") + "." + sig;
    std::string flipped_sig = *Base64UrlDecode(sig);
    flipped_sig[flipped_sig.size() / 2] ^= 0x01;
    const std::string other_sig = token.substr(0, dot2 + 1) + Base64UrlEncode(flipped_sig);
    const std::string short_sig = token.substr(0, dot2 + 1) + Base64UrlEncode(flipped_sig.substr(1));
    const std::string no_sig = token.substr(0, dot2 + 1);

    for (const auto& bad : {other_claims, other_sig, short_sig, no_sig}) {
      auto got = ParseAndVerify(bad, VerifierOf(c.key), {c.alg});
      ASSERT_FALSE(got.has_value()) << bad;
      EXPECT_TRUE(got.error().Is(ErrTokenSignatureInvalid())) << got.error().Text();
    }
  }
}

TEST(JwsTest, WrongKeyFailsTheSignature) {
  struct Case {
    Algorithm alg;
    Key signer;
    Key verifier;
  };
  const Case cases[] = {
      {Algorithm::kHS256, Secret("one"), Secret("two")},
      {Algorithm::kRS256, Rsa2048(), *testing::OtherRsa2048().Public()},
      {Algorithm::kES256, Ec(Curve::kP256), *GenerateEcKey(Curve::kP256)->Public()},
  };
  for (const auto& c : cases) {
    auto got = ParseAndVerify(*Sign(c.alg, {{"a", 1}}, c.signer), c.verifier, {c.alg});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrTokenSignatureInvalid()));
  }
}

TEST(JwsTest, NoneIsAlwaysRefused) {
  const Algorithms everything = {Algorithm::kHS256, Algorithm::kRS256, Algorithm::kES256};
  for (const std::string alg : {"none", "None", "NONE"}) {
    const std::string token = Compact(R"({"alg":")" + alg + R"(","typ":"JWT"})", R"({"sub":"admin"})", "");
    for (const Key& key : {Secret("k"), *Rsa2048().Public()}) {
      auto got = ParseAndVerify(token, key, everything);
      ASSERT_FALSE(got.has_value()) << alg;
      EXPECT_TRUE(got.error().Is(ErrTokenUnverifiable()));
      EXPECT_EQ(got.error().Text(), "token is unverifiable: algorithm \"none\" is not allowed");
    }
  }
  EXPECT_FALSE(AlgorithmFromName("none").has_value());
  EXPECT_FALSE(Sign(ordered_json{{"alg", "none"}}, {{"a", 1}}, Secret("k")).has_value());
}

// The attacker takes the verifier's RSA public key as published (its PEM
// text) and uses it as an HMAC secret; a verifier that let the token pick
// the algorithm would run HMAC with the same bytes and accept it.
TEST(JwsTest, HmacSignedWithThePublicKeyPemIsRefused) {
  const Key rsa_public = *Rsa2048().Public();
  const std::string pem = *rsa_public.PublicKeyPem();
  const std::string forged = *Sign(Algorithm::kHS256, {{"sub", "admin"}}, Secret(pem));

  // Even an allow-list that names HS256 does not let HMAC run with an RSA key.
  for (const Algorithms& allowed : {Algorithms{Algorithm::kRS256}, Algorithms{Algorithm::kRS256, Algorithm::kHS256}}) {
    auto got = ParseAndVerify(forged, rsa_public, allowed);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrTokenUnverifiable())) << got.error().Text();
  }
  auto got = ParseAndVerify(forged, rsa_public, {Algorithm::kHS256});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "token is unverifiable: algorithm \"HS256\" cannot be used with an RSA key");

  // The same for EC keys.
  const Key ec_public = *Ec(Curve::kP256).Public();
  const std::string forged_ec = *Sign(Algorithm::kHS256, {{"sub", "admin"}}, Secret(*ec_public.PublicKeyPem()));
  EXPECT_FALSE(ParseAndVerify(forged_ec, ec_public, {Algorithm::kES256, Algorithm::kHS256}).has_value());
}

TEST(JwsTest, AlgorithmsOutsideTheListOrUnfitForTheKeyAreRefused) {
  struct Case {
    std::string name;
    std::string token;
    Key key;
    Algorithms allowed;
    std::string error;
  };
  const Key hs = Secret("k");
  const Case cases[] = {
      {"hs512 where hs256 expected", *Sign(Algorithm::kHS512, {{"a", 1}}, hs), hs, {Algorithm::kHS256},
       "token is unverifiable: algorithm \"HS512\" is not allowed"},
      {"rs256 signature, hmac key", *Sign(Algorithm::kRS256, {{"a", 1}}, Rsa2048()), hs, {Algorithm::kRS256},
       "token is unverifiable: algorithm \"RS256\" cannot be used with an HMAC key"},
      {"es256 header, p-384 key", Compact(R"({"alg":"ES256"})", "{}", std::string(64, 'x')), *Ec(Curve::kP384).Public(),
       {Algorithm::kES256}, "token is unverifiable: algorithm \"ES256\" cannot be used with a key on another curve"},
      {"unknown algorithm", Compact(R"({"alg":"PS256"})", "{}", "x"), *Rsa2048().Public(), {Algorithm::kRS256},
       "token is unverifiable: signing method \"PS256\" is not supported"},
      {"no alg", Compact(R"({"typ":"JWT"})", "{}", "x"), hs, {Algorithm::kHS256},
       "token is unverifiable: header has no \"alg\""},
      {"alg not text", Compact(R"({"alg":256})", "{}", "x"), hs, {Algorithm::kHS256},
       "token is unverifiable: header has no \"alg\""},
      {"empty allow-list", *Sign(Algorithm::kHS256, {{"a", 1}}, hs), hs, {},
       "token is unverifiable: algorithm \"HS256\" is not allowed"},
      {"critical extension", *Sign(ordered_json{{"alg", "HS256"}, {"crit", {"exp"}}, {"exp", 1}}, {{"a", 1}}, hs), hs,
       {Algorithm::kHS256}, "token is unverifiable: critical header extensions are not supported"},
  };
  for (const auto& c : cases) {
    auto got = ParseAndVerify(c.token, c.key, c.allowed);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
    EXPECT_TRUE(got.error().Is(ErrTokenUnverifiable())) << c.name;
  }
}

TEST(JwsTest, MalformedCompactFormsAreRefused) {
  const std::string h = Base64UrlEncode(R"({"alg":"HS256"})");
  const std::string p = Base64UrlEncode(R"({"sub":"x"})");
  const std::string s = Base64UrlEncode("sig");
  struct Case {
    std::string name;
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "token is malformed: token contains an invalid number of segments"},
      {"one part", h, "token is malformed: token contains an invalid number of segments"},
      {"two parts", h + "." + p, "token is malformed: token contains an invalid number of segments"},
      {"four parts", h + "." + p + "." + s + "." + s, "token is malformed: token contains an invalid number of segments"},
      {"bad header base64", "!" + h + "." + p + "." + s,
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 0"},
      {"padded claims", h + "." + Base64UrlEncode("{}") + "=." + s,
       "token is malformed: could not base64 decode claims: illegal base64 data at input byte 3"},
      {"bad signature base64", h + "." + p + ".a+b", "token is malformed: could not base64 decode signature: illegal base64 data at input byte 1"},
      {"header not json", Base64UrlEncode("alg") + "." + p + "." + s, ""},
      {"claims not json", h + "." + Base64UrlEncode("{\"sub\":") + "." + s, ""},
      {"header an array", Base64UrlEncode(R"(["HS256"])") + "." + p + "." + s, "token is malformed: header is not a JSON object"},
      {"claims a string", h + "." + Base64UrlEncode(R"("x")") + "." + s, "token is malformed: claims is not a JSON object"},
      {"repeated alg", Base64UrlEncode(R"({"alg":"none","alg":"HS256"})") + "." + p + "." + s,
       "token is malformed: header repeats a member name"},
      {"deep claims", h + "." + Base64UrlEncode("{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}") + "." + s,
       "token is malformed: claims nests deeper than 64 levels"},
      {"very deep header",
       Base64UrlEncode("{\"alg\":\"HS256\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}") + "." + p +
           "." + s,
       "token is malformed: header nests deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.token);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_TRUE(parsed.error().Is(ErrTokenMalformed())) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error().Text(), c.error) << c.name;
    } else {
      EXPECT_EQ(parsed.error().Text().rfind("token is malformed: could not JSON decode ", 0), 0u) << parsed.error().Text();
    }
    EXPECT_FALSE(ParseAndVerify(c.token, Secret("k"), {Algorithm::kHS256}).has_value()) << c.name;
  }
}

TEST(JwsTest, NestingUpToTheBoundIsRead) {
  const std::string claims = "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
  auto parsed = Parse(Base64UrlEncode(R"({"alg":"HS256"})") + "." + Base64UrlEncode(claims) + "." + Base64UrlEncode("s"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->claims.dump(), claims);
}

TEST(JwsTest, ParseWithoutVerifyingKeepsEverything) {
  const std::string token = Compact(R"({"alg":"RS256","kid":"k1"})", R"({"exp":1.5e9,"aud":["a","b"]})", "sig");
  auto parsed = Parse(token);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->header["kid"], "k1");
  EXPECT_EQ(parsed->claims["aud"][1], "b");
  EXPECT_EQ(parsed->signature, "sig");
  EXPECT_EQ(parsed->signature_part, Base64UrlEncode("sig"));
}

TEST(JwsTest, SigningNeedsAFitPrivateKey) {
  EXPECT_FALSE(Sign(Algorithm::kRS256, {{"a", 1}}, *Rsa2048().Public()).has_value());
  EXPECT_FALSE(Sign(Algorithm::kHS256, {{"a", 1}}, Rsa2048()).has_value());
  EXPECT_FALSE(Sign(Algorithm::kES384, {{"a", 1}}, Ec(Curve::kP256)).has_value());
  EXPECT_FALSE(Sign(ordered_json{{"typ", "JWT"}}, {{"a", 1}}, Secret("k")).has_value());
  EXPECT_FALSE(Sign(ordered_json{{"alg", "HS256"}}, ordered_json::array(), Secret("k")).has_value());
}

}  // namespace
}  // namespace zv::platform::jws
