// A string-keyed cache with least-recently-used eviction and an optional
// expiry of entries counted from when they were stored.
//
// Every operation takes the cache's one mutex (Get too: it reorders), so a
// Cache is safe to share between threads. Callbacks run under that mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zv::wrenbox::lru {

using Clock = std::function<std::int64_t()>;  // milliseconds since the Unix epoch

inline std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class V>
struct Settings {
  std::chrono::milliseconds Expiry{0};  // 0: entries never expire
  std::size_t Size = 0;                 // 0: no limit
  std::function<void(const std::string& key, const V& value)> OnEvicted;
  Clock Now = NowMillis;
};

template <class V>
using Option = std::function<void(Settings<V>&)>;

// Entries older than `expiry` (whole milliseconds) are reported missing.
template <class V>
Option<V> WithExpiry(std::chrono::milliseconds expiry) {
  return [expiry](Settings<V>& s) { s.Expiry = expiry; };
}
// The clock of the entries' times (tests).
template <class V>
Option<V> WithClock(Clock now) {
  return [now = std::move(now)](Settings<V>& s) { s.Now = now; };
}
template <class V>
Option<V> WithOnEvicted(std::function<void(const std::string&, const V&)> fn) {
  return [fn = std::move(fn)](Settings<V>& s) { s.OnEvicted = fn; };
}

template <class V>
class Cache {
 public:
  // A cache of at most `size` entries (0: no limit), options applied in order.
  explicit Cache(std::size_t size, std::initializer_list<Option<V>> options = {}) {
    s_.Size = size;
    for (const auto& o : options) o(s_);
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores `value` as the most recently used entry, with the time now; the
  // least recently used entry goes when the cache is over its size.
  void Add(const std::string& key, V value) {
    std::lock_guard lock(mu_);
    const std::int64_t t = s_.Expiry.count() > 0 ? s_.Now() : 0;
    if (auto it = map_.find(key); it != map_.end()) {
      ll_.splice(ll_.begin(), ll_, it->second);
      it->second->value = std::move(value);
      it->second->time_insert = t;
      return;
    }
    ll_.push_front(Entry{key, std::move(value), t});
    map_.emplace(key, ll_.begin());
    if (s_.Size != 0 && map_.size() > s_.Size) RemoveElement(std::prev(ll_.end()));
  }

  // The value of `key`, made the most recently used (its time stays); none
  // when absent or expired (an expired entry is removed).
  std::optional<V> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    if (s_.Expiry.count() > 0 && s_.Expiry.count() < s_.Now() - it->second->time_insert) {
      RemoveElement(it->second);
      return std::nullopt;
    }
    ll_.splice(ll_.begin(), ll_, it->second);
    return it->second->value;
  }

  // Replaces the value of a present key; position and time stay.
  void UpdateElement(const std::string& key, V value) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) it->second->value = std::move(value);
  }

  void Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) RemoveElement(it->second);
  }

  void RemoveOldest() {
    std::lock_guard lock(mu_);
    if (!ll_.empty()) RemoveElement(std::prev(ll_.end()));
  }

  // Entries held, expired ones no lookup has removed yet included.
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

  void Clear() {
    std::lock_guard lock(mu_);
    if (s_.OnEvicted) {
      for (const auto& e : ll_) s_.OnEvicted(e.key, e.value);
    }
    map_.clear();
    ll_.clear();
  }

 private:
  struct Entry {
    std::string key;
    V value;
    std::int64_t time_insert;
  };
  using List = std::list<Entry>;

  void RemoveElement(typename List::iterator it) {  // with mu_ held
    Entry e = std::move(*it);
    map_.erase(e.key);
    ll_.erase(it);
    if (s_.OnEvicted) s_.OnEvicted(e.key, e.value);
  }

  Settings<V> s_;
  mutable std::mutex mu_;
  List ll_;                                                      // guarded by mu_: most recent first
  std::unordered_map<std::string, typename List::iterator> map_;  // guarded by mu_
};

}  // namespace zv::wrenbox::lru
