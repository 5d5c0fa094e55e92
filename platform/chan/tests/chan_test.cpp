#include "platform/chan/chan.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zv::platform::chan {
namespace {

TEST(ChanTest, OrderCapacityAndClose) {
  Chan<int> c(2);
  const auto bg = zv::Context::Background();
  EXPECT_TRUE(c.Put(bg, 1));
  EXPECT_TRUE(c.TryPut(2));
  EXPECT_FALSE(c.TryPut(3));  // full
  EXPECT_EQ(c.Size(), 2u);
  EXPECT_EQ(c.Take(bg), 1);
  c.Close();
  EXPECT_FALSE(c.Put(bg, 4));
  EXPECT_EQ(c.Take(bg), 2);  // queued values survive the close
  EXPECT_EQ(c.Take(bg), std::nullopt);
}

TEST(ChanTest, WaitsEndWithTheContext) {
  Chan<std::string> full(1);
  ASSERT_TRUE(full.TryPut("x"));
  Chan<std::string> empty(1);
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  std::thread canceller([&] { cancel(); });
  EXPECT_FALSE(full.Put(ctx, "y"));
  EXPECT_EQ(empty.Take(ctx), std::nullopt);
  canceller.join();
  EXPECT_EQ(empty.TakeUntil(zv::Context::Background(), std::chrono::steady_clock::now()), std::nullopt);
  ASSERT_TRUE(empty.TryPut("v"));
  EXPECT_EQ(empty.TakeUntil(zv::Context::Background(), std::chrono::steady_clock::now()), "v");
  EXPECT_FALSE(full.Put(ctx, "z"));  // already ended: no wait
}

TEST(ChanTest, ManyProducersOneConsumer) {
  Chan<int> c(3);
  const auto bg = zv::Context::Background();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&c, bg, p] {
      for (int i = 0; i < 100; ++i) c.Put(bg, p * 1000 + i);
    });
  }
  std::vector<int> last(4, -1);
  for (int n = 0; n < 400; ++n) {
    auto v = c.Take(bg);
    ASSERT_TRUE(v);
    const int p = *v / 1000;
    EXPECT_GT(*v % 1000, last[static_cast<std::size_t>(p)]);  // each producer's order kept
    last[static_cast<std::size_t>(p)] = *v % 1000;
  }
  for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace zv::platform::chan
