// Linked with the counting allocator, as metadata and zv-event are.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/core/malloc_figures.h"

namespace zv::platform {
namespace {

TEST(HeapObjectsTest, TheCountFollowsTheObjectsHeld) {
  const std::uint64_t before = ReadMallocFigures().objects;
  EXPECT_GT(before, 0u) << "the test framework's own objects";
  std::vector<std::unique_ptr<int>> objects;
  objects.reserve(10000);
  for (int i = 0; i < 10000; ++i) objects.push_back(std::make_unique<int>(i));
  const std::uint64_t holding = ReadMallocFigures().objects;
  EXPECT_GE(holding, before + 10000);
  objects.clear();
  // The reading itself may hold a few objects more.
  EXPECT_LE(ReadMallocFigures().objects, holding - 10000 + 100);
}

}  // namespace
}  // namespace zv::platform
