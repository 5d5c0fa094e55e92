#include "router/utils/parallel/parallel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace zv::router::utils::parallel {
namespace {

TEST(ForEachIndex, EveryIndexOnceOnBoundedThreads) {
  struct Case {
    std::size_t count, max_threads, want_threads_at_most;
  } cases[] = {{0, 4, 0}, {1, 4, 1}, {3, 8, 3}, {100, 4, 4}, {5, 0, 1}};
  for (const auto& c : cases) {
    std::mutex mu;
    std::multiset<std::size_t> seen;
    std::set<std::thread::id> threads;
    ForEachIndex(c.count, c.max_threads, [&](std::size_t i) {
      std::lock_guard lock(mu);
      seen.insert(i);
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(seen.size(), c.count) << c.count;
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
    EXPECT_LE(threads.size(), c.want_threads_at_most) << c.count << "/" << c.max_threads;
  }
}

}  // namespace
}  // namespace zv::router::utils::parallel
