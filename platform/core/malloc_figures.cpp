#include "platform/core/malloc_figures.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZV_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef ZV_SANITIZER_ALLOCATOR
// The sanitizer runtimes' allocator figures (not every compiler ships their header).
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t __sanitizer_get_heap_size();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace zv::platform {
namespace {

// One counter per cache line; a thread uses the one its id hashes to.
struct alignas(64) Shard {
  std::atomic<std::int64_t> n{0};
};
constexpr int kShardBits = 5;
constinit Shard live_objects[1 << kShardBits];

Shard& ThreadShard() {
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(pthread_self())));
  return live_objects[(id * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)];
}

void CountAllocation() { ThreadShard().n.fetch_add(1, std::memory_order_relaxed); }
void CountRelease() { ThreadShard().n.fetch_sub(1, std::memory_order_relaxed); }

std::uint64_t LiveObjects() {
  std::int64_t sum = 0;
  for (const auto& s : live_objects) sum += s.n.load(std::memory_order_relaxed);
  // Under the sanitizer hooks, objects made before they were installed may
  // be released after.
  return sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
}

#ifdef ZV_SANITIZER_ALLOCATOR
void OnMalloc(const volatile void*, std::size_t) { CountAllocation(); }
void OnFree(const volatile void*) { CountRelease(); }
// Installed before main, with the other static objects of the program.
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
#endif

}  // namespace

MallocFigures ReadMallocFigures() {
  MallocFigures f;
#ifdef ZV_SANITIZER_ALLOCATOR
  (void)hooks_installed;
  // Taken from the system is all the allocator has: what is not in use is held free.
  f.allocated = __sanitizer_get_current_allocated_bytes();
  f.reserved = std::max<std::uint64_t>(__sanitizer_get_heap_size(), f.allocated);
  f.free_held = f.reserved - f.allocated;
#else
  const struct mallinfo2 mi = ::mallinfo2();
  f.allocated = mi.uordblks + mi.hblkhd;
  f.fastbin_free = mi.fsmblks;
  f.free_held = mi.fordblks >= mi.fsmblks ? mi.fordblks - mi.fsmblks : 0;
  f.mmapped = mi.hblkhd;
  f.reserved = mi.arena + mi.hblkhd;
#endif
  f.objects = LiveObjects();
  return f;
}

}  // namespace zv::platform

#ifndef ZV_SANITIZER_ALLOCATOR
// The replaceable allocation functions that the others (arrays, nothrow,
// sized) reach in the C++ library; the aligned ones stay the library's and
// are not counted.
void* operator new(std::size_t size) {
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
      zv::platform::CountAllocation();
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  zv::platform::CountRelease();
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
#endif
