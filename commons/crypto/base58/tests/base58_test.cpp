#include "commons/crypto/base58/base58.h"

#include <random>

#include <gtest/gtest.h>

namespace zv::commons::crypto::base58 {
namespace {

using namespace std::string_literals;

struct Vector {
  std::string bytes;
  std::string text;
};

TEST(Base58Test, KnownVectorsBothWays) {
  const Vector vectors[] = {
      {"", ""},
      {"\0"s, "1"},
      {"\0\0\x01"s, "112"},
      {"a", "2g"},
      {"bbb", "a3gV"},
      {"hello world", "StV1DL6CwTryKyV"},
      {"\0\0\x28\x7f\xb4\xcd"s, "11233QC4"},
      {std::string(10, '\0'), "1111111111"},
      {std::string(8, '\xff'), "jpXCZedGfVQ"},
      {"\0\xff"s, "15Q"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Encode(v.bytes), v.text);
    auto decoded = Decode(v.text);
    ASSERT_TRUE(decoded.has_value()) << v.text << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, v.bytes) << v.text;
  }
}

TEST(Base58Test, RandomBytesRoundTrip) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 80; ++len) {
    std::string bytes(len, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    auto decoded = Decode(Encode(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes) << "length " << len;
  }
}

TEST(Base58Test, CharactersOutsideTheAlphabetFail) {
  // 0, O, I and l are left out of the alphabet for legibility.
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"0", "invalid base58 character \"0\" at index 0"},
      {"abO", "invalid base58 character \"O\" at index 2"},
      {"1I", "invalid base58 character \"I\" at index 1"},
      {"xl", "invalid base58 character \"l\" at index 1"},
      {"ab+", "invalid base58 character \"+\" at index 2"},
      {"ab ", "invalid base58 character \" \" at index 2"},
      {"a\nb", "invalid base58 character \"\\x0a\" at index 1"},
  };
  for (const auto& c : cases) {
    auto decoded = Decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().Text(), c.message);
  }
}

}  // namespace
}  // namespace zv::commons::crypto::base58
