// ExpiringCache: a bounded map whose entries end after a lifetime of their
// own. An expired entry is never served; expired entries are swept out on
// writes, at most once per sweep interval, and when the cache is full the
// entry closest to its end makes room. No thread of its own.
//
// Safe to share between threads (one lock per cache).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace zv::platform::cache {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Options {
  std::chrono::nanoseconds default_lifetime{std::chrono::minutes(1)};
  std::chrono::nanoseconds sweep_interval{std::chrono::minutes(1)};
  std::size_t max_entries = 10'000;  // at least 1
  Clock clock;                       // empty: the steady clock
};

template <class K, class V>
class ExpiringCache {
 public:
  explicit ExpiringCache(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
    if (options_.max_entries == 0) options_.max_entries = 1;
    last_sweep_ = options_.clock();
  }

  // The value under `key` while its lifetime lasts.
  std::optional<V> Get(const K& key) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= options_.clock()) return std::nullopt;
    return it->second.value;
  }

  // Stores `value` for the default lifetime.
  void Set(const K& key, V value) { SetFor(key, std::move(value), options_.default_lifetime); }

  // Stores `value` for `lifetime`; a lifetime of zero or less stores nothing
  // (and drops an older entry of the key).
  void SetFor(const K& key, V value, std::chrono::nanoseconds lifetime) {
    std::lock_guard<std::mutex> g(mu_);
    const auto now = options_.clock();
    EraseLocked(key);
    if (lifetime <= std::chrono::nanoseconds::zero()) return;
    if (now - last_sweep_ >= options_.sweep_interval) SweepLocked(now);
    if (entries_.size() >= options_.max_entries) SweepLocked(now);
    while (entries_.size() >= options_.max_entries) EraseLocked(by_expiry_.begin()->second);
    const auto expires = now + lifetime;
    entries_.emplace(key, Entry{std::move(value), expires});
    by_expiry_.emplace(expires, key);
  }

  // Stores `value` until it is deleted or pushed out to make room; sweeps
  // never remove it.
  void SetWithoutExpiry(const K& key, V value) {
    std::lock_guard<std::mutex> g(mu_);
    const auto now = options_.clock();
    EraseLocked(key);
    if (entries_.size() >= options_.max_entries) SweepLocked(now);
    while (entries_.size() >= options_.max_entries) EraseLocked(by_expiry_.begin()->second);
    const auto expires = TimePoint::max();
    entries_.emplace(key, Entry{std::move(value), expires});
    by_expiry_.emplace(expires, key);
  }

  void Delete(const K& key) {
    std::lock_guard<std::mutex> g(mu_);
    EraseLocked(key);
  }

  // Entries held, expired ones not yet swept included.
  std::size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return entries_.size();
  }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    V value;
    TimePoint expires;
  };

  void EraseLocked(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    by_expiry_.erase({it->second.expires, key});
    entries_.erase(it);
  }

  void SweepLocked(TimePoint now) {
    last_sweep_ = now;
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) EraseLocked(by_expiry_.begin()->second);
  }

  Options options_;
  mutable std::mutex mu_;
  std::map<K, Entry> entries_;                 // guarded by mu_
  std::set<std::pair<TimePoint, K>> by_expiry_;  // guarded by mu_
  TimePoint last_sweep_;                        // guarded by mu_
};

}  // namespace zv::platform::cache
