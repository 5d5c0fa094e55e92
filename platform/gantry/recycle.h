#pragma once

// An allocator that keeps the blocks it is given back, per thread and per
// type, for the next allocation of that type on the thread: the state of an
// HTTP/2 stream, made and dropped by the thousand per second on a worker,
// then costs no trip through malloc (whose thread cache holds too few blocks
// of a size for that). At most kKept blocks are kept per thread and type; a
// block freed on another thread joins that thread's list.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace zv::platform::gantry {

template <class T>
struct Recycling {
  using value_type = T;
  static constexpr size_t kKept = 4096;

  Recycling() = default;
  template <class U>
  Recycling(const Recycling<U>&) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from plain operator new");
    auto& kept = Kept();
    if (n == 1 && !kept.blocks.empty()) {
      void* p = kept.blocks.back();
      kept.blocks.pop_back();
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    auto& kept = Kept();
    if (n == 1 && kept.blocks.size() < kKept) {
      kept.blocks.push_back(p);
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const Recycling<U>&) const {
    return true;
  }

 private:
  struct List {
    std::vector<void*> blocks;
    ~List() {
      for (void* p : blocks) ::operator delete(p);
    }
  };
  static List& Kept() {
    thread_local List list;
    return list;
  }
};

// The same for blocks of any size up to kLargest, kept per thread in size
// classes of powers of two; larger ones go to malloc at once. For libraries
// that take an allocator of malloc's shape (nghttp2).
class RecyclingHeap {
 public:
  static constexpr size_t kLargest = 4096;
  static void* Malloc(size_t n);
  static void Free(void* p);
  static void* Calloc(size_t count, size_t n);
  static void* Realloc(void* p, size_t n);
};

// An allocator of arrays (a vector's room) from RecyclingHeap: a header
// block's vector, made and dropped per request, then costs no trip through
// malloc, whose requests of 1 KiB or more also consolidate its fast bins.
template <class T>
struct RecyclingArrays {
  using value_type = T;

  RecyclingArrays() = default;
  template <class U>
  RecyclingArrays(const RecyclingArrays<U>&) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    static_assert(alignof(T) <= 16, "blocks are aligned as malloc's");
    if (n > static_cast<size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
    void* p = RecyclingHeap::Malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { RecyclingHeap::Free(p); }
  template <class U>
  bool operator==(const RecyclingArrays<U>&) const {
    return true;
  }
};

}  // namespace zv::platform::gantry
