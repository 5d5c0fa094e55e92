#include "commons/supportbundle/profiling/dumps.h"

#include <malloc.h>

#include <chrono>
#include <fstream>
#include <string>

#include "commons/supportbundle/profiling/profile_builder.h"
#include "commons/supportbundle/profiling/thread_stacks.h"

namespace zv::commons::supportbundle::profiling {

namespace {

// A "Key:   123 kB" line of /proc/self/status, in bytes.
std::uint64_t StatusBytes(const std::string& status, std::string_view key) {
  std::string needle = "\n" + std::string(key) + ":";
  auto pos = status.find(needle);
  if (pos == std::string::npos) return 0;
  pos += needle.size();
  while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t')) ++pos;
  std::uint64_t v = 0;
  while (pos < status.size() && status[pos] >= '0' && status[pos] <= '9') v = v * 10 + (status[pos++] - '0');
  return v * 1024;
}

zv::profiling::Profile EmptyProfile(std::initializer_list<std::pair<std::string_view, std::string_view>> types,
                                    std::string_view period_type, std::string_view period_unit) {
  ProfileBuilder b(types);
  b.SetPeriod(period_type, period_unit, 1);
  b.SetTime(std::chrono::system_clock::now(), std::chrono::nanoseconds(0));
  return b.Build();
}

zv::Result<zv::profiling::Profile> AllStacks() {
  auto stacks = CaptureAllThreadStacks();
  if (!stacks) return zv::Fail(stacks.error());
  ProfileBuilder b({{"threads", "count"}});
  b.SetPeriod("threads", "count", 1);
  b.SetTime(std::chrono::system_clock::now(), std::chrono::nanoseconds(0));
  AddThreadSamples(b, *stacks, {1});
  return b.Build();
}

zv::profiling::Profile HeapProfile(bool with_peaks) {
  const HeapFigures f = ReadHeapFigures();
  ProfileBuilder b({{with_peaks ? std::string_view("alloc_space") : std::string_view("inuse_space"), "bytes"}});
  b.SetPeriod("space", "bytes", 1);
  b.SetTime(std::chrono::system_clock::now(), std::chrono::nanoseconds(0));
  auto add = [&b](std::string_view frame, std::string_view figure, std::uint64_t v) {
    b.AddNamedSample(frame, {static_cast<std::int64_t>(v)}, {{"figure", std::string(figure), 0}});
  };
  add("[malloc] allocated", "allocated", f.allocated);
  add("[malloc] free in fast lists", "fastbin_free", f.fastbin_free);
  add("[malloc] free held", "free_held", f.free_held);
  add("[malloc] mmapped allocations", "mmapped", f.mmapped);
  add("[malloc] reserved from system", "reserved", f.reserved);
  add("[process] resident", "rss", f.rss);
  add("[process] virtual", "vm_size", f.vm_size);
  if (with_peaks) {
    add("[process] resident peak", "rss_peak", f.rss_peak);
    add("[process] virtual peak", "vm_peak", f.vm_peak);
  }
  return b.Build();
}

}  // namespace

HeapFigures ReadHeapFigures() {
  HeapFigures f;
  static_cast<platform::MallocFigures&>(f) = platform::ReadMallocFigures();
  std::ifstream in("/proc/self/status");
  std::string status = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  f.rss = StatusBytes(status, "VmRSS");
  f.rss_peak = StatusBytes(status, "VmHWM");
  f.vm_size = StatusBytes(status, "VmSize");
  f.vm_peak = StatusBytes(status, "VmPeak");
  return f;
}

std::string_view DumpName(DumpKind kind) {
  switch (kind) {
    case DumpKind::kBlocking: return "block";
    case DumpKind::kAllStacks: return "threads";
    case DumpKind::kHeap: return "heap";
    case DumpKind::kHeapAllocs: return "allocs";
    case DumpKind::kThreadCreate: return "threadcreate";
    case DumpKind::kMutex: return "mutex";
  }
  return "unknown";
}

void PrepareDump(DumpKind kind) {
  // The nearest thing to a full collection: give unused heap back first.
  // (The sanitizers bring their own allocator; glibc's is not set up under
  // them and trimming it crashes.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (kind == DumpKind::kHeap || kind == DumpKind::kHeapAllocs) ::malloc_trim(0);
#else
  (void)kind;
#endif
}

zv::Result<zv::profiling::Profile> TakeDump(DumpKind kind) {
  switch (kind) {
    case DumpKind::kBlocking:
    case DumpKind::kMutex:
      return EmptyProfile({{"contentions", "count"}, {"delay", "nanoseconds"}}, "contentions", "count");
    case DumpKind::kThreadCreate:
      return EmptyProfile({{"threadcreate", "count"}}, "threadcreate", "count");
    case DumpKind::kAllStacks:
      return AllStacks();
    case DumpKind::kHeap:
      return HeapProfile(false);
    case DumpKind::kHeapAllocs:
      return HeapProfile(true);
  }
  return zv::Fail(zv::Error("unknown dump kind"));
}

}  // namespace zv::commons::supportbundle::profiling
