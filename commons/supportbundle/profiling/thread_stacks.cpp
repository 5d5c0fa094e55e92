#include "commons/supportbundle/profiling/thread_stacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "commons/supportbundle/profiling/unwind.h"

namespace zv::commons::supportbundle::profiling {

namespace {

constexpr int kMaxThreads = 1024;
constexpr int kMaxFrames = 128;

enum SlotState : int { kIdle = 0, kArmed, kWriting, kDone };

// One thread's answer. Slots live in static storage so that a handler that
// runs late (after its capture gave up) still writes into valid memory.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{kIdle};
  int depth = 0;
  std::uintptr_t pc = 0;
  void* frames[kMaxFrames];
};

Slot g_slots[kMaxThreads];
std::atomic<int> g_slot_count{0};
std::mutex g_capture_mu;

int StackSignal() { return SIGRTMIN + 6; }

void OnStackSignal(int, siginfo_t*, void* ucontext) {
  const int saved_errno = errno;
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  const int n = g_slot_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    Slot& slot = g_slots[i];
    if (slot.tid.load(std::memory_order_relaxed) != self) continue;
    int expected = kArmed;
    if (slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
      slot.pc = InterruptedPc(ucontext);
      slot.depth = ::backtrace(slot.frames, kMaxFrames);
      slot.state.store(kDone, std::memory_order_release);
    }
    break;
  }
  errno = saved_errno;
}

zv::Status InstallHandlerOnce() {
  static std::once_flag once;
  static std::optional<zv::Error> failure;
  std::call_once(once, [] {
    if (auto st = ClaimSignal(StackSignal(), OnStackSignal, /*ignored_is_free=*/false,
                              "thread stacks: the signal used for stack capture is already handled by another component");
        !st) {
      failure = st.error();
    }
  });
  if (failure) return zv::Fail(*failure);
  return zv::Ok();
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

void AddThreadSamples(ProfileBuilder& builder, const std::vector<ThreadStack>& stacks,
                      const std::vector<std::int64_t>& values, const std::vector<SampleLabel>& extra) {
  for (const auto& t : stacks) {
    std::vector<SampleLabel> labels = {{"thread_id", "", t.tid}, {"thread_name", t.name, 0}};
    labels.insert(labels.end(), extra.begin(), extra.end());
    if (t.captured) {
      builder.AddSample(t.frames, values, labels);
    } else {
      builder.AddNamedSample("[stack not captured]", values, labels);
    }
  }
}

std::vector<pid_t> ListThreadIds() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (dirent* e = ::readdir(dir)) {
    pid_t tid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, tid);
    if (ec == std::errc() && p == end) tids.push_back(tid);
  }
  ::closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

zv::Result<std::vector<ThreadStack>> CaptureAllThreadStacks(std::chrono::milliseconds timeout) {
  if (auto st = InstallHandlerOnce(); !st) return zv::Fail(st.error());
  std::lock_guard<std::mutex> lock(g_capture_mu);

  const pid_t pid = ::getpid();
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  const std::vector<pid_t> tids = ListThreadIds();
  const int n = static_cast<int>(std::min<size_t>(tids.size(), kMaxThreads));

  for (int i = 0; i < n; ++i) {
    g_slots[i].state.store(kIdle, std::memory_order_relaxed);
    g_slots[i].tid.store(tids[i], std::memory_order_relaxed);
    g_slots[i].depth = 0;
    g_slots[i].state.store(tids[i] == self ? kIdle : kArmed, std::memory_order_release);
  }
  g_slot_count.store(n, std::memory_order_release);

  std::vector<bool> gone(static_cast<size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    if (tids[i] == self) continue;
    if (::syscall(SYS_tgkill, pid, tids[i], StackSignal()) != 0) {
      // The thread ended between the listing and the signal.
      int expected = kArmed;
      g_slots[i].state.compare_exchange_strong(expected, kIdle);
      gone[static_cast<size_t>(i)] = true;
    }
  }

  // Our own stack needs no signal.
  void* own[kMaxFrames];
  const int own_depth = ::backtrace(own, kMaxFrames);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int round = 1;; ++round) {
    bool waiting = false;
    for (int i = 0; i < n; ++i) {
      const int s = g_slots[i].state.load(std::memory_order_acquire);
      if (s == kArmed && round % 64 == 0 && ::syscall(SYS_tgkill, pid, tids[i], 0) != 0) {
        // Ended before its handler ran: stop waiting for it.
        int expected = kArmed;
        if (g_slots[i].state.compare_exchange_strong(expected, kIdle)) gone[static_cast<size_t>(i)] = true;
        continue;
      }
      waiting = waiting || s == kArmed || s == kWriting;
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Give up on threads that did not answer; one caught mid-write is let
  // finish, which takes microseconds.
  for (int i = 0; i < n; ++i) {
    int expected = kArmed;
    g_slots[i].state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel);
    while (g_slots[i].state.load(std::memory_order_acquire) == kWriting) std::this_thread::yield();
  }
  g_slot_count.store(0, std::memory_order_release);

  std::vector<ThreadStack> out;
  out.reserve(tids.size());
  for (size_t i = 0; i < tids.size(); ++i) {
    if (i < gone.size() && gone[i]) continue;
    ThreadStack ts;
    ts.tid = tids[i];
    ts.name = ThreadName(tids[i]);
    if (tids[i] == self) {
      ts.frames = TrimmedStack(own, own_depth, 0);
      ts.captured = true;
    } else if (i < static_cast<size_t>(n) && g_slots[i].state.load(std::memory_order_acquire) == kDone) {
      ts.frames = TrimmedStack(g_slots[i].frames, g_slots[i].depth, g_slots[i].pc);
      ts.captured = true;
    } else if (i < static_cast<size_t>(n) && ::syscall(SYS_tgkill, pid, tids[i], 0) != 0) {
      continue;  // ended while we waited
    }
    out.push_back(std::move(ts));
  }
  return out;
}

}  // namespace zv::commons::supportbundle::profiling
