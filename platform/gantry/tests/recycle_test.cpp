// The recycling heap handed to nghttp2: blocks keep their bytes across
// Realloc whichever way they move between size classes and malloc's own.

#include "platform/gantry/recycle.h"

#include <string>

#include <gtest/gtest.h>

namespace zv::platform::gantry {
namespace {

TEST(RecyclingHeapTest, ReallocKeepsTheBytesAcrossClasses) {
  struct Case {
    size_t from, to;
  };
  for (const Case& c : {Case{10, 20}, Case{20, 10}, Case{100, 3000}, Case{3000, 100000}, Case{100000, 200},
                        Case{100000, 200000}, Case{4096, 4097}}) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    auto* p = static_cast<unsigned char*>(RecyclingHeap::Malloc(c.from));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < c.from; ++i) p[i] = static_cast<unsigned char>(i * 7);
    auto* q = static_cast<unsigned char*>(RecyclingHeap::Realloc(p, c.to));
    ASSERT_NE(q, nullptr);
    for (size_t i = 0; i < std::min(c.from, c.to); ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7)) << i;
    RecyclingHeap::Free(q);
  }
}

TEST(RecyclingHeapTest, RecycledBlocksComeBackZeroedByCalloc) {
  for (int round = 0; round < 3; ++round) {
    auto* p = static_cast<unsigned char*>(RecyclingHeap::Malloc(200));
    std::fill(p, p + 200, 0xab);
    RecyclingHeap::Free(p);
    auto* z = static_cast<unsigned char*>(RecyclingHeap::Calloc(25, 8));
    for (size_t i = 0; i < 200; ++i) ASSERT_EQ(z[i], 0) << i;
    RecyclingHeap::Free(z);
  }
  EXPECT_EQ(RecyclingHeap::Calloc(static_cast<size_t>(-1) / 2, 4), nullptr);  // the product overflows
  RecyclingHeap::Free(nullptr);
}

}  // namespace
}  // namespace zv::platform::gantry
