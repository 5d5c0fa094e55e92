// Running a batch of blocking calls side by side on a bounded set of
// threads that live only for the batch; the caller's thread is one of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace zv::router::utils::parallel {

// Calls `fn(i)` once for every i in [0, count), at most `max_threads` at a
// time; returns when every call returned. `fn` must be safe to call from
// several threads at once.
inline void ForEachIndex(std::size_t count, std::size_t max_threads, const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) fn(i);
  };
  const std::size_t threads = std::min(count, std::max<std::size_t>(max_threads, 1));
  std::vector<std::thread> helpers;
  helpers.reserve(threads > 0 ? threads - 1 : 0);
  for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(drain);
  drain();
  for (auto& t : helpers) t.join();
}

}  // namespace zv::router::utils::parallel
