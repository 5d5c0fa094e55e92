#include "platform/digest/background_sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <vector>

namespace zv::platform::digest {
namespace {

// The digest of the whole input at once, by the library's own one-shot call.
std::string OneShot(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

BackgroundSha256::Block B(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(BackgroundSha256Test, DigestOfBlocksInOrder) {
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::size_t window;
  };
  const Case cases[] = {
      {"nothing", {}, 4},
      {"empty blocks only", {"", ""}, 1},
      {"one block", {"abc"}, 4},
      {"split, window of one", {"a", "", "b", "c"}, 1},
      {"large blocks past the window", {big, big, "tail", big}, 2},
  };
  const auto ctx = zv::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundSha256 h(c.window);
    std::string all;
    for (const auto& b : c.blocks) {
      ASSERT_TRUE(h.Feed(ctx, B(b)));
      all += b;
    }
    const auto first = h.RawDigest(ctx);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, OneShot(all));
    EXPECT_EQ(h.RawDigest(ctx), first);  // the same on every call
    EXPECT_FALSE(h.Feed(ctx, B("late")));  // the input has ended
    EXPECT_EQ(h.RawDigest(ctx), first);
  }
}

TEST(BackgroundSha256Test, EndedContextAndEarlyDestruction) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  cancel();
  {
    BackgroundSha256 h(1);
    // An ended context still lets a block in while there is room, but never
    // waits for room.
    // One block fed again and again: the calls come back to back, far
    // faster than the thread hashes 8 MiB, however busy the machine.
    const auto block = B(std::string(8 << 20, 'y'));
    std::size_t accepted = 0;
    for (int i = 0; i < 64; ++i) accepted += h.Feed(ctx, block) ? 1 : 0;
    EXPECT_LT(accepted, 64u);
  }  // blocks still waiting are dropped; the thread is joined
  BackgroundSha256 h(2);
  ASSERT_TRUE(h.Feed(zv::Context::Background(), B("abc")));
  const auto digest = h.RawDigest(zv::Context::Background());
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, OneShot("abc"));
}

}  // namespace
}  // namespace zv::platform::digest
