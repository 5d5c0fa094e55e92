// A least-recently-used map of bounded size. A lookup that finds a key makes
// it the most recently used; an addition that takes the map over capacity
// evicts the least recently used entry; adding under a present key replaces
// its value. Not synchronised: the owner guards it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zv::platform::cache {

template <class K, class V>
class Lru {
 public:
  // A capacity below 1 is taken as 1.
  explicit Lru(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The value under `key` (now the most recently used), or none.
  std::optional<V> Get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Stores `value` under `key` as the most recently used.
  void Add(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  // Forgets `key`; false when it was not stored.
  bool Remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // The least recently used key, or none when empty. Not a use.
  std::optional<K> Oldest() const {
    if (order_.empty()) return std::nullopt;
    return order_.back().first;
  }

  std::size_t Len() const { return order_.size(); }
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::list<std::pair<K, V>> order_;  // most recently used first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace zv::platform::cache
