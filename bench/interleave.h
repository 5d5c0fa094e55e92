// Two sides of a comparison timed in fine alternation: a round is many short
// slices of each side, the same number of calls in every slice of either
// side, so a burst of load from elsewhere on a shared machine lands on both
// sides alike instead of on whichever ran during it. Which side opens a pair
// of slices alternates (A B, B A, ...), so neither always runs on the caches
// the other left.
//
// Header-only; used by the benchmark programs under bench/.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace zv::bench {

// The total time each side took over a round, and the calls each made.
struct SideTimes {
  std::array<double, 2> seconds{};
  long calls = 0;  // per side
  // Calls per second of side `s`.
  double Rate(int s) const { return seconds[s] > 0 ? static_cast<double>(calls) / seconds[s] : 0.0; }
  // Side 0's rate over side 1's: side 1's total time over side 0's.
  double Ratio() const { return seconds[0] > 0 ? seconds[1] / seconds[0] : 0.0; }
};

// Seconds `fn` takes.
template <class Fn>
double TimeOf(Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `slices` slices of each side, each `run(side, per_slice)` with side 0 or 1.
template <class Run>
SideTimes Interleave(int slices, long per_slice, Run&& run) {
  SideTimes t;
  for (int s = 0; s < slices; ++s) {
    int first = s % 2;
    for (int side : {first, 1 - first}) t.seconds[side] += TimeOf([&] { run(side, per_slice); });
  }
  t.calls = static_cast<long>(slices) * per_slice;
  return t;
}

// Calls per slice such that `slices` slices of each side take about `seconds`
// per side: from single calls of both sides, run alternately for a short
// while (which also warms both up). At least one.
template <class Run>
long CallsPerSlice(double seconds, int slices, Run&& run) {
  constexpr double kProbe = 0.05;  // seconds of probing per side, at most
  constexpr int kMaxProbes = 1000;
  std::array<double, 2> spent{};
  int n = 0;
  while (n < kMaxProbes && (n < 2 || spent[0] + spent[1] < 2 * kProbe)) {
    for (int side : {0, 1}) spent[side] += TimeOf([&] { run(side, 1L); });
    ++n;
  }
  double per_call = (spent[0] + spent[1]) / (2.0 * n);
  double per_slice = seconds / std::max(1, slices);
  return std::max(1L, std::lround(per_slice / std::max(per_call, 1e-9)));
}

}  // namespace zv::bench
