#include "platform/digest/block_sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/digest/sha256.h"

namespace zv::platform::digest {
namespace {

// A stream over `data`; the fill that would reach past byte `fail_at`
// fails.
BlockFill FillFrom(const std::string& data, std::size_t* at, std::size_t fail_at = SIZE_MAX) {
  return [&data, at, fail_at](std::span<char> out) -> zv::Result<std::size_t> {
    if (fail_at < *at + out.size()) return zv::Fail(zv::Error("disk on fire"));
    const std::size_t n = std::min(out.size(), data.size() - *at);
    std::memcpy(out.data(), data.data() + *at, n);
    *at += n;
    return n;
  };
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(HashBlocksTest, DigestsOfEveryBlockAndOfTheWholeStream) {
  constexpr std::size_t kBlock = 7;
  struct Case {
    std::size_t length;
    int workers;
    std::size_t slots;
  };
  // Lengths around the block size, and long streams that wrap a small ring
  // many times with one and with several hashers.
  const Case cases[] = {{0, 1, 1},       {1, 2, 0},       {kBlock - 1, 1, 2}, {kBlock, 3, 0},
                        {kBlock + 1, 1, 1}, {1000 * kBlock, 1, 1}, {1000 * kBlock + 3, 3, 2},
                        {5000 * kBlock + 5, 4, 0}};
  for (const auto& c : cases) {
    for (bool whole : {true, false}) {
      SCOPED_TRACE(testing::Message() << "length " << c.length << " workers " << c.workers << " slots " << c.slots
                                      << " whole " << whole);
      const std::string data = Pattern(c.length);
      std::size_t at = 0;
      auto got = HashBlocks(FillFrom(data, &at), {kBlock, whole, c.workers, c.slots});
      ASSERT_TRUE(got) << got.error().Text();
      const std::size_t n = (c.length + kBlock - 1) / kBlock;
      ASSERT_EQ(got->blocks.size(), n);
      ASSERT_EQ(got->sizes.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string block = data.substr(i * kBlock, kBlock);
        ASSERT_EQ(got->sizes[i], block.size()) << i;
        ASSERT_EQ(got->blocks[i], Sha256Hex(block)) << i;
      }
      EXPECT_EQ(got->whole, whole ? Sha256Hex(data) : "");
    }
  }
}

TEST(HashBlocksTest, ReadErrorFailsTheWholeStream) {
  const std::string data = Pattern(100 * 7);
  for (std::size_t fail_at : {std::size_t{0}, std::size_t{3}, std::size_t{7}, std::size_t{350}, std::size_t{699}}) {
    SCOPED_TRACE(fail_at);
    std::size_t at = 0;
    auto got = HashBlocks(FillFrom(data, &at, fail_at), {7, true, 2, 3});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "disk on fire");
  }
}

TEST(HashBlocksTest, BlockSizeZeroIsRefused) {
  std::string data = "abc";
  std::size_t at = 0;
  EXPECT_FALSE(HashBlocks(FillFrom(data, &at), {0, true, 1, 1}));
}

}  // namespace
}  // namespace zv::platform::digest
