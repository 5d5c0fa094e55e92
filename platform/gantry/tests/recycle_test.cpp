// The recycling heap handed to nghttp2: blocks keep their bytes across
// Realloc whichever way they move between size classes and malloc's own.

#include "platform/gantry/recycle.h"

#include <string>
#include <thread>
#include <vector>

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

// A vector on recycled room keeps its strings as it grows through the
// classes and past the largest, and its room, once given back, serves the
// next vector of that class on the thread.
TEST(RecyclingArraysTest, VectorsGrowAndReuseTheirRoom) {
  using Strings = std::vector<std::string, RecyclingArrays<std::string>>;
  for (size_t n : {1, 40, 128, 129, 500}) {  // 128 strings fill the largest class
    SCOPED_TRACE(n);
    Strings v;
    for (size_t i = 0; i < n; ++i) v.push_back("a string past the short form, number " + std::to_string(i));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], "a string past the short form, number " + std::to_string(i));
  }
  const void* room = nullptr;
  {
    Strings v;
    v.reserve(20);
    room = v.data();
  }
  Strings next;
  next.reserve(20);
  EXPECT_EQ(next.data(), room);
  // A count whose bytes overflow is refused before any allocation.
  EXPECT_THROW(RecyclingArrays<std::string>().allocate(static_cast<size_t>(-1) / sizeof(std::string)),
               std::bad_array_new_length);
}

TEST(RecyclingArraysTest, RoomFreedOnAnotherThread) {
  std::vector<int, RecyclingArrays<int>> v(300, 7);
  std::thread([moved = std::move(v)]() mutable { moved.clear(), moved.shrink_to_fit(); }).join();
  std::vector<int, RecyclingArrays<int>> w(300, 9);  // from this thread's own lists
  EXPECT_EQ(w[299], 9);
}

}  // namespace
}  // namespace zv::platform::gantry
