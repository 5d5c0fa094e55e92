// FlatMap: a map from keys to values held as one vector of (key, value)
// pairs sorted by key. It offers the std::map operations that lookups by
// key, ordered walks and filling use, with one allocation for all entries
// instead of one per entry: cheaper to fill, walk and free where a map is
// built once and then read; dearer where single entries go in or out in the
// middle of a large map, since each moves the entries behind it. An
// Appender fills it from entries in any order with one sort.
//
// Unlike std::map, an insert or erase invalidates the iterators and
// references to the entries after it (to every entry when the vector
// grows), and the entries are std::pair<K, V>, whose key the holder must not
// change in place. Keys are ordered by operator<.
//
// A plain value: movable, copyable, not synchronised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace zv::platform::containers {

template <class K, class V>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using size_type = std::size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  class Appender;

  FlatMap() = default;
  // The entries of `init`; of a repeated key the first one stays, as in
  // std::map.
  FlatMap(std::initializer_list<value_type> init) {
    for (const auto& e : init) insert(e);
  }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.cbegin(); }
  const_iterator cend() const noexcept { return entries_.cend(); }

  size_type size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }
  // Room for `n` entries in all, so that filling up to `n` allocates no more.
  void reserve(size_type n) { entries_.reserve(n); }
  size_type capacity() const noexcept { return entries_.capacity(); }

  // The first entry whose key is not below `key`, or end().
  iterator lower_bound(const K& key) { return std::lower_bound(begin(), end(), key, KeyLess{}); }
  const_iterator lower_bound(const K& key) const { return std::lower_bound(begin(), end(), key, KeyLess{}); }
  // The first entry whose key is above `key`, or end().
  iterator upper_bound(const K& key) { return std::upper_bound(begin(), end(), key, KeyLess{}); }
  const_iterator upper_bound(const K& key) const { return std::upper_bound(begin(), end(), key, KeyLess{}); }

  // The entry of `key`, or end().
  iterator find(const K& key) { return Match(lower_bound(key), end(), key); }
  const_iterator find(const K& key) const { return Match(lower_bound(key), end(), key); }
  bool contains(const K& key) const { return find(key) != end(); }
  size_type count(const K& key) const { return contains(key) ? 1 : 0; }

  // The value of `key`; std::out_of_range when there is none.
  V& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at: no such key");
    return it->second;
  }
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at: no such key");
    return it->second;
  }
  // The value of `key`, a value-initialised one added when there is none.
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  // Adds an entry for `key` with the value built from `args` unless the key
  // is there; the entry of the key and whether it was added. `args` are
  // left alone when nothing is added. A key past the last one is put at the
  // end without a search.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    auto it = PlaceOf(key);
    if (it != end() && !(key < it->first)) return {it, false};
    it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  // try_emplace of the pair built from `args`.
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    value_type e(std::forward<Args>(args)...);
    return try_emplace(e.first, std::move(e.second));
  }
  std::pair<iterator, bool> insert(const value_type& e) { return try_emplace(e.first, e.second); }
  std::pair<iterator, bool> insert(value_type&& e) { return try_emplace(e.first, std::move(e.second)); }
  // Adds the entry, or gives the key's entry the new value.
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    auto it = PlaceOf(key);
    if (it != end() && !(key < it->first)) {
      it->second = std::forward<M>(value);
      return {it, false};
    }
    return {entries_.emplace(it, key, std::forward<M>(value)), true};
  }

  // Removes the entry of `key`; how many were removed (0 or 1).
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }
  // Remove entries; the entry after the last one removed.
  iterator erase(const_iterator pos) { return entries_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }

  friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.entries_ == b.entries_; }

 private:
  struct KeyLess {
    bool operator()(const value_type& e, const K& k) const { return e.first < k; }
    bool operator()(const K& k, const value_type& e) const { return k < e.first; }
  };
  static bool ByKey(const value_type& a, const value_type& b) { return a.first < b.first; }

  // `it` when it is the entry of `key`, else `last`.
  template <class It>
  static It Match(It it, It last, const K& key) {
    return it != last && !(key < it->first) ? it : last;
  }
  // Where an entry of `key` belongs: the end, without a search, for a key
  // past the last one, the common case of a map filled in order.
  iterator PlaceOf(const K& key) {
    if (entries_.empty() || entries_.back().first < key) return entries_.end();
    return lower_bound(key);
  }

  std::vector<value_type> entries_;  // sorted by key, no key twice
};

// Fills a map from entries in any order for one sort, where inserting each
// would move the entries behind it: Append puts an entry at the end and
// Finish, also run by the appender's end, sorts the appended ones in. Of
// entries with the same key (one the map held before or one appended
// earlier) the last appended stays, as with insert_or_assign; appends in
// key order past the map's last key need no sort at all. Until Finish the
// map is reached only through the appender (its entries are out of order).
template <class K, class V>
class FlatMap<K, V>::Appender {
 public:
  explicit Appender(FlatMap& map) : map_(map), first_(map.size()) {}
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() { Finish(); }

  // Room for `more` appends; the room at least doubles when it must grow,
  // so that a map filled by many appenders is moved a bounded number of
  // times.
  void Reserve(std::size_t more) {
    auto& e = map_.entries_;
    if (e.capacity() - e.size() < more) e.reserve(std::max(e.size() + more, 2 * e.capacity()));
  }

  // The value, built from `args`, of a new entry for `key`.
  template <class... Args>
  V& Append(const K& key, Args&&... args) {
    auto& e = map_.entries_;
    if (in_order_ && !e.empty() && !(e.back().first < key)) in_order_ = false;
    return e.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...))
        .second;
  }

  // Drops every entry appended since the start or the last Finish.
  void Discard() {
    auto& e = map_.entries_;
    e.erase(e.begin() + static_cast<std::ptrdiff_t>(first_), e.end());
    in_order_ = true;
  }

  // Sorts the appended entries in; the map is whole again, and later
  // appends start a new run.
  void Finish() {
    auto& e = map_.entries_;
    if (!in_order_) {
      auto mid = e.begin() + static_cast<std::ptrdiff_t>(first_);
      // Stable both: of the same key the later entry stays behind the older.
      std::stable_sort(mid, e.end(), ByKey);
      if (mid != e.begin() && mid != e.end() && !ByKey(*(mid - 1), *mid)) {
        std::inplace_merge(e.begin(), mid, e.end(), ByKey);
      }
      e.erase(KeepLastOfEach(e.begin(), e.end()), e.end());
    }
    first_ = e.size();
    in_order_ = true;
  }

 private:
  // Of each run of equal keys in the sorted [first, last) the last entry
  // stays, moved down; the new end.
  static iterator KeepLastOfEach(iterator first, iterator last) {
    iterator out = first;
    for (iterator it = first; it != last; ++it) {
      auto next = it + 1;
      if (next != last && !ByKey(*it, *next)) continue;  // a later entry of the key follows
      if (out != it) *out = std::move(*it);
      ++out;
    }
    return out;
  }

  FlatMap& map_;
  std::size_t first_;     // the first appended entry
  bool in_order_ = true;  // each appended key above the one before it
};

}  // namespace zv::platform::containers
