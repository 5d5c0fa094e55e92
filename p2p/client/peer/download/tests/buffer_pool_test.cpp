#include "p2p/client/peer/download/buffer_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv::p2p::client::peer::download {
namespace {

TEST(BufferPoolTest, ABufferComesBackWhenItsLastHolderLetsGo) {
  auto pool = BufferPool::New(2);
  std::string buffer = pool->Take();
  ASSERT_GE(buffer.capacity(), static_cast<std::size_t>(kPieceSize));
  buffer.assign(100, 'x');
  const char* memory = buffer.data();
  Content piece = pool->Share(std::move(buffer));
  Content copy = piece;
  EXPECT_EQ(*copy, std::string(100, 'x'));
  piece.reset();
  EXPECT_EQ(pool->Idle(), 0u);  // still held
  copy.reset();
  ASSERT_EQ(pool->Idle(), 1u);
  const std::string again = pool->Take();
  EXPECT_EQ(again.data(), memory);  // the same memory, emptied
  EXPECT_TRUE(again.empty());
}

TEST(BufferPoolTest, AtMostKeepIdleAndOnlyWholeBufferPool) {
  auto pool = BufferPool::New(2);
  std::vector<Content> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool->Share(pool->Take()));
  held.push_back(pool->Share(std::string("short")));  // a buffer of its own, too small to keep
  held.clear();
  EXPECT_EQ(pool->Idle(), 2u);
}

TEST(BufferPoolTest, ASharedPieceOutlivesThePoolsOwner) {
  auto pool = BufferPool::New(1);
  Content piece = pool->Share(pool->Take());
  pool.reset();
  piece.reset();  // returns to a pool that only the piece kept alive
}

}  // namespace
}  // namespace zv::p2p::client::peer::download
