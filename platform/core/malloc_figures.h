// What the process's allocator holds, in bytes, and how many objects the
// program holds on the heap. With a sanitizer the sanitizer's allocator
// serves every allocation, so its figures are read (the C library's own heap
// then was never set up, and reading it crashes).
//
// The C library's allocator keeps no count of live objects, so a program
// that links this file counts them itself: its C++ operator new and delete
// (the replaceable ones, which every new expression and standard container
// of the program reaches) keep the count, in shards so that threads rarely
// share a counter. Memory taken with malloc directly (by C libraries) is not
// counted. In sanitizer builds the sanitizer's allocation hooks count every
// allocation instead.
#pragma once

#include <cstdint>

namespace zv::platform {

struct MallocFigures {
  std::uint64_t allocated = 0;     // in use by the program, mapped blocks included
  std::uint64_t fastbin_free = 0;  // freed into the fast lists (still counted used by the allocator)
  std::uint64_t free_held = 0;     // free, kept by the allocator, fast lists left out
  std::uint64_t mmapped = 0;       // in blocks mapped on their own
  std::uint64_t reserved = 0;      // taken from the system: allocated, fastbin_free and free_held
  std::uint64_t objects = 0;       // live objects (see above), not bytes
};

MallocFigures ReadMallocFigures();

}  // namespace zv::platform
