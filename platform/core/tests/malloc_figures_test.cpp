#include "platform/core/malloc_figures.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zv::platform {
namespace {

// A program that does not link the counting allocator keeps the C++
// library's own operator new: the figures still come, the count stays 0.
TEST(MallocFiguresTest, WithoutTheCountingAllocatorObjectsAreZero) {
  const MallocFigures before = ReadMallocFigures();
  std::vector<std::unique_ptr<int>> objects;
  for (int i = 0; i < 10000; ++i) objects.push_back(std::make_unique<int>(i));
  const MallocFigures holding = ReadMallocFigures();
  EXPECT_EQ(before.objects, 0u);
  EXPECT_EQ(holding.objects, 0u);
  EXPECT_GT(holding.allocated, before.allocated);
  EXPECT_GE(holding.reserved, holding.allocated);
}

}  // namespace
}  // namespace zv::platform
