#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commons/supportbundle/profiling/cpu_profiler.h"
#include "commons/supportbundle/profiling/dumps.h"
#include "commons/supportbundle/profiling/profile_builder.h"
#include "commons/supportbundle/profiling/thread_stacks.h"
#include "platform/testing/sync.h"

// Functions with external linkage (the test is linked with exported
// symbols), so that the profiles can name them.
namespace zv_profiling_fixture {

std::mutex mu;
std::condition_variable cv;
bool release = false;
std::atomic<int> parked{0};

__attribute__((noinline)) void ParkedWorker() {
  std::unique_lock<std::mutex> lock(mu);
  ++parked;
  cv.wait(lock, [] { return release; });
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

__attribute__((noinline)) double BurnCpu(double seconds) {
  volatile double x = 0;
  const double until = CpuSeconds() + seconds;
  while (CpuSeconds() < until) {
    for (int i = 0; i < 10000; ++i) x = x + i * 0.5;
  }
  return x;
}

}  // namespace zv_profiling_fixture

namespace zv::commons::supportbundle::profiling {
namespace {

using namespace std::chrono;
namespace fx = zv_profiling_fixture;

// The function names along a sample's stack.
std::vector<std::string> Frames(const zv::profiling::Profile& p, const zv::profiling::Sample& s) {
  std::map<std::uint64_t, std::string> fn_names;
  for (const auto& f : p.function()) fn_names[f.id()] = p.string_table(static_cast<int>(f.name()));
  std::map<std::uint64_t, const zv::profiling::Location*> locs;
  for (const auto& l : p.location()) locs[l.id()] = &l;
  std::vector<std::string> out;
  for (auto id : s.location_id()) {
    const auto* loc = locs.at(id);
    out.push_back(loc->line_size() > 0 ? fn_names[loc->line(0).function_id()] : "");
  }
  return out;
}

bool HasFrame(const std::vector<std::string>& frames, const std::string& needle) {
  for (const auto& f : frames) {
    if (f.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(ThreadStacksTest, EveryThreadAnswersWithItsOwnStack) {
  fx::parked = 0;
  fx::release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(fx::ParkedWorker);
  zv::platform::testing::Eventually([] { return fx::parked.load() >= 4; }, seconds(10));
  ASSERT_EQ(fx::parked.load(), 4);

  const auto tids = ListThreadIds();
  auto dump = TakeDump(DumpKind::kAllStacks);
  {
    std::lock_guard<std::mutex> lock(fx::mu);
    fx::release = true;
  }
  fx::cv.notify_all();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(dump) << dump.error().Text();

  std::map<std::int64_t, std::vector<std::string>> by_tid;
  for (const auto& s : dump->sample()) {
    EXPECT_EQ(s.value_size(), 1);
    for (const auto& l : s.label()) {
      if (dump->string_table(static_cast<int>(l.key())) == "thread_id") by_tid[l.num()] = Frames(*dump, s);
    }
  }
  EXPECT_EQ(by_tid.size(), tids.size());
  int parked_stacks = 0;
  for (pid_t tid : tids) {
    ASSERT_EQ(by_tid.count(tid), 1u) << tid;
    EXPECT_FALSE(by_tid[tid].empty()) << tid;
    EXPECT_FALSE(HasFrame(by_tid[tid], "[stack not captured]")) << tid;
    if (HasFrame(by_tid[tid], "ParkedWorker")) ++parked_stacks;
  }
  EXPECT_EQ(parked_stacks, 4);
}

TEST(ThreadStacksTest, RepeatedCapturesStayConsistent) {
  for (int i = 0; i < 20; ++i) {
    auto stacks = CaptureAllThreadStacks();
    ASSERT_TRUE(stacks);
    for (const auto& t : *stacks) EXPECT_TRUE(t.captured) << t.tid;
  }
}

TEST(CpuProfileTest, SamplesWhereTheTimeIsSpent) {
  auto profile = CpuProfile::Start(250);
  ASSERT_TRUE(profile) << profile.error().Text();
  // Only one at a time.
  auto second = CpuProfile::Start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "cpu profiling already in use");

  fx::BurnCpu(0.3);
  const auto p = (*profile)->Stop();

  ASSERT_EQ(p.sample_type_size(), 2);
  EXPECT_EQ(p.string_table(0), "");
  EXPECT_EQ(p.period(), 4000000);
  std::int64_t samples = 0;
  std::int64_t burning = 0;
  for (const auto& s : p.sample()) {
    ASSERT_EQ(s.value_size(), 2);
    EXPECT_EQ(s.value(1), s.value(0) * p.period());
    samples += s.value(0);
    if (HasFrame(Frames(p, s), "BurnCpu")) burning += s.value(0);
  }
  // 0.3 s of CPU at 250 Hz is about 75 samples; leave room for a busy host.
  EXPECT_GE(samples, 20);
  EXPECT_GE(burning * 2, samples);
  EXPECT_GT(p.duration_nanos(), 0);

  // Free again once stopped.
  auto again = CpuProfile::Start();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Stop().sample_size(), 0);
}

TEST(ProfileBuilderTest, GzipRoundTripKeepsTheMessage) {
  ProfileBuilder b({{"space", "bytes"}});
  b.AddNamedSample("[malloc] allocated", {42}, {{"figure", "allocated", 0}, {"n", "", 7}});
  b.AddNamedSample("[malloc] allocated", {43}, {});
  const auto p = b.Build();
  auto data = GzipProfile(p);
  ASSERT_TRUE(data);
  ASSERT_GE(data->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*data)[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>((*data)[1]), 0x8b);
  auto back = ParseGzipProfile(*data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SerializeAsString(), p.SerializeAsString());
  // One location and function for the repeated pseudo frame.
  EXPECT_EQ(back->location_size(), 1);
  EXPECT_EQ(back->function_size(), 1);

  EXPECT_FALSE(ParseGzipProfile("not gzip"));
  EXPECT_FALSE(ParseGzipProfile(data->substr(0, data->size() / 2)));
}

TEST(HeapFiguresTest, FollowLiveAllocations) {
  const auto before = ReadHeapFigures();
  std::vector<char> block(64 << 20, 'x');
  const auto during = ReadHeapFigures();
  EXPECT_GE(during.allocated, before.allocated + block.size());
  EXPECT_GE(during.reserved, during.allocated);
  EXPECT_GE(during.rss, 64u << 20);
  EXPECT_GE(during.rss_peak, during.rss);
}

}  // namespace
}  // namespace zv::commons::supportbundle::profiling
