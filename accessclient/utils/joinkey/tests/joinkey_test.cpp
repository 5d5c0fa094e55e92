#include "accessclient/utils/joinkey/joinkey.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>

#include "platform/jws/base64.h"

namespace zv::accessclient::utils::joinkey {
namespace {

using nlohmann::ordered_json;
using platform::jws::Base64UrlDecode;
using platform::jws::Base64UrlEncode;

std::string Hex(std::string_view bytes, bool upper = false) {
  static const char* lower_digits = "0123456789abcdef";
  static const char* upper_digits = "0123456789ABCDEF";
  const char* d = upper ? upper_digits : lower_digits;
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Key bytes 0, 1, 2, ... of the given length.
std::string KeyOf(size_t len) {
  std::string k;
  for (size_t i = 0; i < len; ++i) k += static_cast<char>(i * 7 + 1);
  return k;
}

std::string Sha256Prefix(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md)).substr(0, 6);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

TEST(JoinKeyTest, KeyIdAndPaddedSigningKeyByLength) {
  struct Case {
    size_t len;
    size_t pad;  // bytes added, each holding this value
  };
  const Case cases[] = {{0, 32}, {1, 31}, {16, 16}, {31, 1}, {32, 0}, {33, 31}, {64, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string key = KeyOf(c.len);
    for (bool upper : {false, true}) {
      const std::string hex = Hex(key, upper);
      auto signing = GetSigningKey(hex);
      ASSERT_TRUE(signing.has_value()) << signing.error().Text();
      EXPECT_EQ(*signing, key + std::string(c.pad, static_cast<char>(c.pad)));
      EXPECT_EQ(signing->size() % 32, 0u);
      auto kid = GetKeyId(hex);
      ASSERT_TRUE(kid.has_value());
      EXPECT_EQ(*kid, Sha256Prefix(key));  // of the key as decoded, not as padded
    }
  }
}

TEST(JoinKeyTest, BadHexFailsInBothKeyIdAndSigningKey) {
  struct Case {
    std::string hex;
    std::string error;
  };
  const Case cases[] = {
      {std::string(63, 'a'), "encoding/hex: odd length hex string"},
      {"00112g", "encoding/hex: invalid byte: U+0067 'g'"},
      {" 0011", "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    auto kid = GetKeyId(c.hex);
    auto signing = GetSigningKey(c.hex);
    ASSERT_FALSE(kid.has_value()) << c.hex;
    ASSERT_FALSE(signing.has_value()) << c.hex;
    EXPECT_EQ(kid.error().Text(), c.error);
    EXPECT_EQ(signing.error().Text(), c.error);
    EXPECT_FALSE(SignJoinToken(ordered_json::object(), c.hex).has_value());
  }
}

TEST(JoinKeyTest, Pkcs7WithOtherBlockSizes) {
  struct Case {
    std::string key;
    size_t block;
    std::string want;
  };
  const Case cases[] = {
      {"", 8, std::string(8, '\x08')},
      {"abc", 8, "abc" + std::string(5, '\x05')},
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefghi", 8, "abcdefghi" + std::string(7, '\x07')},
      {"ab", 1, "ab"},
      {"", 1, "\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::pkcs7(c.key, c.block), c.want) << c.key << "/" << c.block;

  auto padded = internal::hexDecodeAndPad("0102", 16);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, std::string("\x01\x02", 2) + std::string(14, '\x0e'));
}

class JoinTokenTest : public ::testing::Test {
 protected:
  // A 16-byte key: signing needs the padding, so signing with the bare key
  // would show.
  const std::string key_ = KeyOf(16);
  const std::string hex_ = Hex(key_);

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

  EXPECT_EQ(p.header, R"({"alg":"HS256","kid":")" + Sha256Prefix(key_) + R"(","typ":"JWT"})");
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
  auto other_key = SignJoinToken(claims, Hex(KeyOf(17)));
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

}  // namespace
}  // namespace zv::accessclient::utils::joinkey
