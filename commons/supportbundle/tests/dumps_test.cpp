#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "commons/supportbundle/profiling/cpu_profiler.h"
#include "commons/supportbundle/profiling/profile_builder.h"
#include "commons/supportbundle/profiling/thread_stacks.h"
#include "commons/supportbundle/supportbundle.h"
#include "commons/log/testing/recording_logger.h"
#include "commons/supportbundle/tests/test_util.h"
#include "platform/testing/sync.h"

namespace zv::commons::supportbundle {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using testing::TempDir;

std::string StringAt(const zv::profiling::Profile& p, std::int64_t i) { return p.string_table(static_cast<int>(i)); }

std::vector<std::string> SampleTypes(const zv::profiling::Profile& p) {
  std::vector<std::string> out;
  for (const auto& t : p.sample_type()) out.push_back(StringAt(p, t.type()) + "/" + StringAt(p, t.unit()));
  return out;
}

class DumpsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(logger_); }

  std::shared_ptr<log::testing::RecordingLogger> logger_ = std::make_shared<log::testing::RecordingLogger>();
  TempDir tmp_;
};

TEST_F(DumpsTest, EveryDumpIsAProfileAndTheThreadDumpHoldsEveryThread) {
  // Threads parked for the whole bundle, so that each must show up.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> parked;
  for (int i = 0; i < 3; ++i) {
    parked.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  const auto before = profiling::ListThreadIds();

  auto agg = NewAggregator(WithStackAndHeapDumps(2, milliseconds(100)));
  const auto started = steady_clock::now();
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), tmp_.Path(), "b1"));
  EXPECT_GE(steady_clock::now() - started, milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : parked) t.join();

  EXPECT_THAT(testing::Tree(tmp_.Path()),
              ElementsAre("thread_dumps/", "thread_dumps/cpu_profile.pprof", "thread_dumps/heap_dump_0.pprof",
                          "thread_dumps/heap_dump_1.pprof", "thread_dumps/heap_dump_allocs_0.pprof",
                          "thread_dumps/heap_dump_allocs_1.pprof", "thread_dumps/stack_all_0.pprof",
                          "thread_dumps/stack_all_1.pprof", "thread_dumps/stack_blocking_0.pprof",
                          "thread_dumps/stack_blocking_1.pprof", "thread_dumps/stack_mutex_0.pprof",
                          "thread_dumps/stack_mutex_1.pprof", "thread_dumps/stack_threadcreate_0.pprof",
                          "thread_dumps/stack_threadcreate_1.pprof"));
  EXPECT_THAT(logger_->Lines(), ::testing::IsEmpty());

  struct Want {
    const char* file;
    std::vector<std::string> types;
    bool has_samples;
  };
  const Want wants[] = {
      {"stack_blocking_1.pprof", {"contentions/count", "delay/nanoseconds"}, false},
      {"stack_all_1.pprof", {"threads/count"}, true},
      {"heap_dump_1.pprof", {"inuse_space/bytes"}, true},
      {"heap_dump_allocs_1.pprof", {"alloc_space/bytes"}, true},
      {"stack_threadcreate_1.pprof", {"threadcreate/count"}, false},
      {"stack_mutex_1.pprof", {"contentions/count", "delay/nanoseconds"}, false},
      {"cpu_profile.pprof", {"samples/count", "cpu/nanoseconds"}, false},
  };
  for (const auto& w : wants) {
    auto p = profiling::ParseGzipProfile(testing::ReadFile(tmp_.Path("thread_dumps/" + std::string(w.file))));
    ASSERT_TRUE(p) << w.file << ": " << p.error().Text();
    EXPECT_EQ(SampleTypes(*p), w.types) << w.file;
    if (w.has_samples) {
      EXPECT_GT(p->sample_size(), 0) << w.file;
    } else if (std::string(w.file) != "cpu_profile.pprof") {
      EXPECT_EQ(p->sample_size(), 0) << w.file;
    }
  }

  // One sample with a real stack per thread alive during the dump.
  auto all = profiling::ParseGzipProfile(testing::ReadFile(tmp_.Path("thread_dumps/stack_all_0.pprof")));
  ASSERT_TRUE(all);
  std::set<std::int64_t> tids;
  for (const auto& s : all->sample()) {
    EXPECT_GT(s.location_id_size(), 0);
    for (const auto& l : s.label()) {
      if (StringAt(*all, l.key()) == "thread_id") tids.insert(l.num());
    }
  }
  for (pid_t tid : before) EXPECT_EQ(tids.count(tid), 1u) << "thread " << tid;
}

TEST_F(DumpsTest, ZeroCountWritesOnlyTheCpuProfile) {
  auto agg = NewAggregator(WithStackAndHeapDumps(0, seconds(1)));
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), tmp_.Path(), "b1"));
  EXPECT_THAT(testing::Tree(tmp_.Path()), ElementsAre("thread_dumps/", "thread_dumps/cpu_profile.pprof"));
  auto p = profiling::ParseGzipProfile(testing::ReadFile(tmp_.Path("thread_dumps/cpu_profile.pprof")));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sample_size(), 0);
}

TEST_F(DumpsTest, CancellationStopsTheDumpsAndKeepsWhatWasWritten) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Once the CPU profile has started, every descriptor is running.
    platform::testing::Eventually(
        [&] {
          return testing::fs::exists(tmp_.Path("thread_dumps/stack_all_0.pprof")) &&
                 testing::fs::exists(tmp_.Path("thread_dumps/cpu_profile.pprof"));
        },
        seconds(10));
    cancel();
  });
  auto agg = NewAggregator(WithStackAndHeapDumps(20, milliseconds(50)));
  auto st = agg->AggregateInto(ctx, tmp_.Path(), "b1");
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(zv::ContextCanceled()));
  EXPECT_TRUE(testing::fs::exists(tmp_.Path("thread_dumps/stack_all_0.pprof")));
  EXPECT_FALSE(testing::fs::exists(tmp_.Path("thread_dumps/stack_all_19.pprof")));
  EXPECT_TRUE(testing::fs::exists(tmp_.Path("thread_dumps/cpu_profile.pprof")));
}

TEST_F(DumpsTest, CpuProfileAlreadyRunningIsLoggedAndTheFileStaysEmpty) {
  auto running = profiling::CpuProfile::Start();
  ASSERT_TRUE(running);
  auto agg = NewAggregator(WithStackAndHeapDumps(0, milliseconds(0)));
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), tmp_.Path(), "b1"));
  (*running)->Stop();
  EXPECT_THAT(logger_->Lines(), ElementsAre("Failed writing cpu profile for support bundle id 'b1'; error: "
                                            "cpu profiling already in use"));
  EXPECT_EQ(testing::ReadFile(tmp_.Path("thread_dumps/cpu_profile.pprof")), "");
}

}  // namespace
}  // namespace zv::commons::supportbundle
