#include "platform/core/malloc_figures.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/core/sanitizer_allocator.h"

#ifdef ZV_SANITIZER_ALLOCATOR
// The sanitizer runtimes' allocator figures (not every compiler ships their header).
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t __sanitizer_get_heap_size();
}
#endif

namespace zv::platform::internal {
// Defined by heap_objects.cpp, in the programs that link it; absent (null)
// in all others.
[[gnu::weak]] std::uint64_t CountedHeapObjects();
}  // namespace zv::platform::internal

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
  f.objects = internal::CountedHeapObjects != nullptr ? internal::CountedHeapObjects() : 0;
  return f;
}

void ReturnFreeMemory() {
#ifndef ZV_SANITIZER_ALLOCATOR
  ::malloc_trim(0);
#endif
}

}  // namespace zv::platform
