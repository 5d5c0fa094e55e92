#include "metadata/util/tasks/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace zv::metadata::util::tasks {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, OneValuePassesBetweenTasks) {
  auto ch = std::make_shared<Channel<int>>();
  std::thread sender([ch] { EXPECT_TRUE(ch->Send(zv::Context::Background(), 7)); });
  auto [ctx, cancel] = WithTimeout(zv::Context::Background(), 60s);
  EXPECT_EQ(ch->Receive(ctx), 7);
  sender.join();
}

TEST(ChannelTest, SecondSendWaitsForTheSlot) {
  auto ch = std::make_shared<Channel<int>>();
  auto bg = zv::Context::Background();
  ASSERT_TRUE(ch->Send(bg, 1));
  std::thread sender([ch, bg] { EXPECT_TRUE(ch->Send(bg, 2)); });
  EXPECT_EQ(ch->Receive(bg), 1);
  EXPECT_EQ(ch->Receive(bg), 2);
  sender.join();
}

TEST(ChannelTest, EndedContextReleasesWaiters) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(zv::Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);  // returns once the context ends
  canceller.join();

  ASSERT_TRUE(ch.Send(zv::Context::Background(), 1));
  EXPECT_FALSE(ch.Send(ctx, 2));  // full, and the context has ended
  EXPECT_EQ(ch.Receive(zv::Context::Background()), 1);
}

}  // namespace
}  // namespace zv::metadata::util::tasks
