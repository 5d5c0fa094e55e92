#include "accessclient/utils/ulidutils/ulid.h"

#include <gtest/gtest.h>

#include <set>

namespace zv::accessclient::utils::ulidutils {
namespace {

TEST(UlidTest, TextOfKnownValues) {
  struct Case {
    std::uint64_t ms;
    std::array<std::uint8_t, 10> entropy;
    std::string text;
  };
  const Case cases[] = {
      {0, {}, "00000000000000000000000000"},
      // The largest time and all-ones entropy: the first character can only reach 7.
      {0xFFFFFFFFFFFFull, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      // 1469918176385 ms is 01ARYZ6S41 in Crockford's base 32.
      {1469918176385ull, {}, "01ARYZ6S410000000000000000"},
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20}, "00000000000000000000000010"},
  };
  for (const auto& c : cases) {
    const Ulid id(c.ms, c.entropy);
    EXPECT_EQ(id.String(), c.text);
    EXPECT_EQ(id.Time(), c.ms);
  }
}

TEST(UlidTest, SameMillisecondSharesTimeButNotRandomBits) {
  const auto now = std::chrono::system_clock::now();
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string text = NewAt(now).String();  // the very same instant every time
    ASSERT_EQ(text.size(), 26u);
    EXPECT_EQ(text.substr(0, 10), NewAt(now).String().substr(0, 10));
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  EXPECT_EQ(NewAt(now).Time(), static_cast<std::uint64_t>(ms));
}

}  // namespace
}  // namespace zv::accessclient::utils::ulidutils
