#include "platform/core/malloc_figures.h"

#include <malloc.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZV_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef ZV_SANITIZER_ALLOCATOR
#include <cstddef>
// The sanitizer runtimes' allocator figures (not every compiler ships their header).
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t __sanitizer_get_heap_size();
}
#endif

namespace zv::platform {

MallocFigures ReadMallocFigures() {
  MallocFigures f;
#ifdef ZV_SANITIZER_ALLOCATOR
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
  return f;
}

void ReturnFreeMemory() {
#ifndef ZV_SANITIZER_ALLOCATOR
  ::malloc_trim(0);
#endif
}

}  // namespace zv::platform
