// The count of live objects behind MallocFigures::objects, for the programs
// that report it: linked into such a program (the object library
// zv_platform_core_heap_objects, never a static archive, whose members the
// linker would skip), it replaces the program's C++ operator new and delete
// (the replaceable ones, which every new expression and standard container
// reaches) to keep the count, in shards so that threads rarely share a
// counter. Memory taken with malloc directly (by C libraries) is not
// counted. In sanitizer builds the sanitizer's allocation hooks count every
// allocation instead. Every other program keeps the plain allocator.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/core/sanitizer_allocator.h"

#ifdef ZV_SANITIZER_ALLOCATOR
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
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

#ifdef ZV_SANITIZER_ALLOCATOR
void OnMalloc(const volatile void*, std::size_t) { CountAllocation(); }
void OnFree(const volatile void*) { CountRelease(); }
// Installed before main, with the other static objects of the program.
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
#endif

}  // namespace

namespace internal {

// Declared weak where ReadMallocFigures reads it.
std::uint64_t CountedHeapObjects();

// Read by ReadMallocFigures, which sees 0 in a program without this file.
std::uint64_t CountedHeapObjects() {
  std::int64_t sum = 0;
  for (const auto& s : live_objects) sum += s.n.load(std::memory_order_relaxed);
  // Under the sanitizer hooks, objects made before they were installed may
  // be released after.
  return sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
}

}  // namespace internal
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
