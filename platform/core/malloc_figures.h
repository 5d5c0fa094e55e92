// What the process's allocator holds, in bytes, how many objects the
// program holds on the heap, and giving the allocator's free part back. With
// a sanitizer the sanitizer's allocator serves every allocation, so its
// figures are read (the C library's own heap then was never set up, and
// reading it crashes).
//
// The C library's allocator keeps no count of live objects; a program that
// reports one links the object library zv_platform_core_heap_objects
// (heap_objects.cpp), which counts the objects made with C++ new. It
// replaces the program's global operator new and delete, so only the
// programs that report the figure link it; in every other program
// `objects` is 0.
#pragma once

#include <cstdint>

namespace zv::platform {

struct MallocFigures {
  std::uint64_t allocated = 0;     // in use by the program, mapped blocks included
  std::uint64_t fastbin_free = 0;  // freed into the fast lists (still counted used by the allocator)
  std::uint64_t free_held = 0;     // free, kept by the allocator, fast lists left out
  std::uint64_t mmapped = 0;       // in blocks mapped on their own
  std::uint64_t reserved = 0;      // taken from the system: allocated, fastbin_free and free_held
  std::uint64_t objects = 0;       // live objects (see above), not bytes; 0 where not counted
};

MallocFigures ReadMallocFigures();

// Gives what the allocator holds free back to the system (nothing under a
// sanitizer's allocator). It walks the whole heap: for the end of a burst,
// never on a hot path.
void ReturnFreeMemory();

}  // namespace zv::platform
