#include "accessclient/utils/jointoken/jointoken.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "commons/crypto/primitives/encoding.h"
#include "platform/jws/base64.h"

namespace zv::accessclient::utils::jointoken {
namespace {

using commons::crypto::primitives::HexEncode;
using nlohmann::ordered_json;
using platform::jws::Base64UrlDecode;

// Key bytes of the given length.
std::string KeyOf(size_t len) {
  std::string k;
  for (size_t i = 0; i < len; ++i) k += static_cast<char>(i * 7 + 1);
  return k;
}

std::string KeyId(std::string_view key) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), md);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md)).substr(0, 6);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

class JoinTokenTest : public ::testing::Test {
 protected:
  // A 16-byte key: signing needs the padding, so signing with the bare key
  // would show.
  const std::string key_ = KeyOf(16);
  const std::string hex_ = HexEncode(key_);

  struct Parts {
    std::string header, claims, signature, signing_input;
  };
  static Parts Split(const std::string& token) {
    const auto a = token.find('.');
    const auto b = token.rfind('.');
    return {*Base64UrlDecode(token.substr(0, a)), *Base64UrlDecode(token.substr(a + 1, b - a - 1)),
            *Base64UrlDecode(token.substr(b + 1)), token.substr(0, b)};
  }
};

TEST_F(JoinTokenTest, ClaimsHeaderAndSignature) {
  const std::int64_t now = 1700000000123;
  auto token = SignJoinToken(NewJoinClaims("node-a", "zvmt@abc", now).ToJson(), hex_);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  const Parts p = Split(*token);

  EXPECT_EQ(p.header, R"({"alg":"HS256","kid":")" + KeyId(key_) + R"(","typ":"JWT"})");
  EXPECT_EQ(p.claims, R"({"exp":1700000180123,"jti":"node-a","iat":1700000000123,"iss":"node-a",)"
                      R"("node_id":"node-a","service_id":"zvmt@abc"})");

  // Checked with OpenSSL directly: HMAC-SHA256 under the padded key, not the bare one.
  const std::string padded = key_ + std::string(16, '\x10');
  EXPECT_EQ(p.signature, HmacSha256(padded, p.signing_input));
  EXPECT_NE(p.signature, HmacSha256(key_, p.signing_input));

  auto verified = VerifyJoinToken(*token, hex_);
  ASSERT_TRUE(verified.has_value()) << verified.error().Text();
  EXPECT_EQ(verified->claims["service_id"], "zvmt@abc");
}

TEST_F(JoinTokenTest, EmptyValuesAreLeftOut) {
  EXPECT_EQ(NewJoinClaims("", "zvmt@abc", 5).ToJson().dump(), R"({"exp":180005,"iat":5,"service_id":"zvmt@abc"})");
  EXPECT_EQ(JoinClaims{}.ToJson().dump(), "{}");
}

TEST_F(JoinTokenTest, VerifyRefusesOtherKeysAndAlgorithms) {
  const ordered_json claims = NewJoinClaims("n", "zvgw@x", 1).ToJson();
  auto other_key = SignJoinToken(claims, HexEncode(KeyOf(17)));
  ASSERT_TRUE(other_key.has_value());
  EXPECT_FALSE(VerifyJoinToken(*other_key, hex_).has_value());

  const std::string padded = key_ + std::string(16, '\x10');
  auto hs512 = platform::jws::Sign(platform::jws::Algorithm::kHS512, claims, *platform::jws::Key::Hmac(padded));
  ASSERT_TRUE(hs512.has_value());
  auto refused = VerifyJoinToken(*hs512, hex_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(platform::jws::ErrTokenUnverifiable()));

  // A token signed with the bare (unpadded) key is not a join token.
  auto bare = platform::jws::Sign(platform::jws::Algorithm::kHS256, claims, *platform::jws::Key::Hmac(key_));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(VerifyJoinToken(*bare, hex_).has_value());
}

TEST_F(JoinTokenTest, BadJoinKeySignsAndVerifiesNothing) {
  for (const char* hex : {"aaa", "00112g", " 0011"}) {
    EXPECT_FALSE(SignJoinToken(ordered_json::object(), hex).has_value()) << hex;
    auto good = SignJoinToken(ordered_json::object(), hex_);
    ASSERT_TRUE(good.has_value());
    EXPECT_FALSE(VerifyJoinToken(*good, hex).has_value()) << hex;
  }
}

}  // namespace
}  // namespace zv::accessclient::utils::jointoken
