// The runtime dumps of a support bundle, each as a profile message.
//
// What this process cannot observe (where threads blocked, which stacks
// created threads, contended locks) gives a valid profile without samples,
// so that every dump of a bundle can be read the same way.
#pragma once

#include <cstdint>
#include <string_view>

#include "commons/supportbundle/profiling/profile.pb.h"
#include "platform/core/malloc_figures.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle::profiling {

enum class DumpKind {
  kBlocking,      // stacks blocked on synchronisation (not observable: empty)
  kAllStacks,     // the current stack of every thread, one sample each
  kHeap,          // the allocator's figures of memory in use
  kHeapAllocs,    // the same figures with the process's peaks
  kThreadCreate,  // stacks that created threads (not observable: empty)
  kMutex,         // contended locks (not observable: empty)
};

// The name of a dump in messages: "block", "threads", "heap", "allocs",
// "threadcreate" or "mutex".
std::string_view DumpName(DumpKind kind);

// Runs what a dump needs before it is taken: returning freed memory to the
// system before a heap dump; nothing for the others.
void PrepareDump(DumpKind kind);

// Takes one dump.
zv::Result<zv::profiling::Profile> TakeDump(DumpKind kind);

// The allocator's figures and the process's memory from /proc/self/status,
// in bytes.
struct HeapFigures : platform::MallocFigures {
  std::uint64_t rss = 0;  // resident set size
  std::uint64_t rss_peak = 0;
  std::uint64_t vm_size = 0;
  std::uint64_t vm_peak = 0;
};
HeapFigures ReadHeapFigures();

}  // namespace zv::commons::supportbundle::profiling
