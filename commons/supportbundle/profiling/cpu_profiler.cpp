#include "commons/supportbundle/profiling/cpu_profiler.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "commons/supportbundle/profiling/profile_builder.h"
#include "commons/supportbundle/profiling/unwind.h"

namespace zv::commons::supportbundle::profiling {

namespace {

constexpr std::uint64_t kRingSize = 4096;
constexpr int kMaxFrames = 64;

struct RingEntry {
  std::atomic<bool> ready{false};
  int depth = 0;
  std::uintptr_t pc = 0;
  void* frames[kMaxFrames];
};

// Static so that the handler never touches freed memory.
RingEntry g_ring[kRingSize];
std::atomic<std::uint64_t> g_write{0};
std::atomic<std::uint64_t> g_read{0};
std::atomic<std::uint64_t> g_lost{0};
std::atomic<bool> g_sampling{false};
std::atomic<int> g_in_handler{0};
std::atomic<bool> g_busy{false};

void OnProfSignal(int, siginfo_t*, void* ucontext) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (g_sampling.load()) {
    std::uint64_t w = g_write.load(std::memory_order_relaxed);
    bool claimed = false;
    while (!claimed) {
      if (w - g_read.load(std::memory_order_acquire) >= kRingSize) break;
      claimed = g_write.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel);
    }
    if (claimed) {
      RingEntry& e = g_ring[w % kRingSize];
      e.pc = InterruptedPc(ucontext);
      e.depth = ::backtrace(e.frames, kMaxFrames);
      e.ready.store(true, std::memory_order_release);
    } else {
      g_lost.fetch_add(1, std::memory_order_relaxed);
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

zv::Status InstallHandlerOnce() {
  static std::once_flag once;
  static std::optional<zv::Error> failure;
  std::call_once(once, [] {
    if (auto st = ClaimSignal(SIGPROF, OnProfSignal, /*ignored_is_free=*/true,
                              "cpu profile: SIGPROF is already handled by another component");
        !st) {
      failure = st.error();
    }
  });
  if (failure) return zv::Fail(*failure);
  return zv::Ok();
}

zv::Status SetTimer(int hz) {
  itimerval tv{};
  if (hz > 0) {
    const long usec = 1000000L / hz;
    tv.it_interval.tv_sec = usec / 1000000L;
    tv.it_interval.tv_usec = usec % 1000000L;
    tv.it_value = tv.it_interval;
  }
  if (::setitimer(ITIMER_PROF, &tv, nullptr) != 0) return zv::Fail(zv::SystemError("setitimer", "", errno));
  return zv::Ok();
}

}  // namespace

struct CpuProfile::State {
  int hz = 100;
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::time_point started_steady;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool stopped = false;
  std::map<Stack, std::int64_t> counts;  // guarded by mu
  std::thread reader;

  // Moves finished ring entries into `counts`. Called by the reader thread
  // only, and by Stop after the reader has ended.
  void Drain() {
    for (;;) {
      const std::uint64_t r = g_read.load(std::memory_order_relaxed);
      RingEntry& e = g_ring[r % kRingSize];
      if (!e.ready.load(std::memory_order_acquire)) break;
      Stack stack = TrimmedStack(e.frames, e.depth, e.pc);
      e.ready.store(false, std::memory_order_relaxed);
      g_read.store(r + 1, std::memory_order_release);
      std::lock_guard<std::mutex> lock(mu);
      ++counts[std::move(stack)];
    }
  }
};

CpuProfile::CpuProfile(std::unique_ptr<State> state) : state_(std::move(state)) {}

CpuProfile::~CpuProfile() {
  if (state_ && !state_->stopped) Stop();
}

zv::Result<std::unique_ptr<CpuProfile>> CpuProfile::Start(int hz) {
  if (hz <= 0 || hz > 1000) return zv::Fail(zv::Error("cpu profile: sampling rate must be between 1 and 1000 Hz"));
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) {
    return zv::Fail(zv::Error("cpu profiling already in use"));
  }
  if (auto st = InstallHandlerOnce(); !st) {
    g_busy.store(false);
    return zv::Fail(st.error());
  }
  auto state = std::make_unique<State>();
  state->hz = hz;
  state->started = std::chrono::system_clock::now();
  state->started_steady = std::chrono::steady_clock::now();
  g_lost.store(0);
  g_sampling.store(true);
  if (auto st = SetTimer(hz); !st) {
    g_sampling.store(false);
    g_busy.store(false);
    return zv::Fail(st.error());
  }
  State* raw = state.get();
  raw->reader = std::thread([raw] {
    std::unique_lock<std::mutex> lock(raw->mu);
    while (!raw->stop) {
      raw->cv.wait_for(lock, std::chrono::milliseconds(20));
      lock.unlock();
      raw->Drain();
      lock.lock();
    }
  });
  return std::unique_ptr<CpuProfile>(new CpuProfile(std::move(state)));
}

zv::profiling::Profile CpuProfile::Stop() {
  State& s = *state_;
  const auto duration = std::chrono::steady_clock::now() - s.started_steady;
  if (!s.stopped) {
    s.stopped = true;
    (void)SetTimer(0);
    g_sampling.store(false);
    while (g_in_handler.load() != 0) std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.stop = true;
    }
    s.cv.notify_all();
    s.reader.join();
    s.Drain();
    g_busy.store(false);
  }

  const std::int64_t period = 1000000000LL / s.hz;
  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}});
  b.SetPeriod("cpu", "nanoseconds", period);
  b.SetTime(s.started, std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
  for (const auto& [stack, n] : s.counts) b.AddSample(stack, {n, n * period}, {});
  if (const auto lost = static_cast<std::int64_t>(g_lost.load()); lost > 0) {
    b.AddNamedSample("[lost samples]", {lost, lost * period}, {});
  }
  return b.Build();
}

}  // namespace zv::commons::supportbundle::profiling
