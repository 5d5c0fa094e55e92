// The default rules both p2p configurations apply in their getters: a zero
// or empty value takes the default, and a duration gives way to its integer
// twin (in `Unit`) unless it is positive. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zv::p2p::common::config {

inline std::int64_t OrDefault(std::int64_t v, std::int64_t def) { return v != 0 ? v : def; }
inline std::string OrDefault(const std::string& v, std::string def) { return v.empty() ? std::move(def) : v; }

template <class Unit>
std::chrono::nanoseconds Twin(std::chrono::nanoseconds duration, std::int64_t twin, std::int64_t def) {
  if (duration > std::chrono::nanoseconds::zero()) return duration;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Unit(twin != 0 ? twin : def));
}

}  // namespace zv::p2p::common::config
