#include "commons/metrics/providers/providers.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace zv::commons::metrics::providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::IsEmpty;

// A stand-in for /proc, removed at the end of the test.
class FakeProc {
 public:
  FakeProc() {
  }
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories((fs::path(root_) / rel).parent_path());
    std::ofstream(fs::path(root_) / rel) << content;
  }
  ProcPaths paths() const { return ProcPaths{root_}; }
  const std::string& root() const { return root_; }

 private:
  zv::platform::testing::TempDir temp_dir_{"zvproc"};
  const std::string root_ = temp_dir_.Path();
};

std::vector<std::string> Lines(const std::vector<model::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    out.push_back(m.Name + " " + std::to_string(m.Type) + " " + std::to_string(static_cast<long long>(m.Value)) + " " +
                  m.Description);
  }
  return out;
}

TEST(CpuTimesTest, BusyIsEverythingButIdle) {
  auto t = ParseCpuTimes("cpu  100 10 50 800 20 5 5 10 7 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 1000u);  // guest times are already inside user
  EXPECT_EQ(t->idle, 800u);

  struct Case {
    const char* name;
    CpuTimes before;
    CpuTimes after;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"quarter busy", {1000, 800}, {1400, 1100}, 0.25},
      {"iowait counts as busy", {0, 0}, {100, 0}, 1.0},
      {"all idle", {0, 0}, {100, 100}, 0.0},
      {"no time passed", {100, 50}, {100, 50}, std::nullopt},
      {"counter went back", {100, 50}, {90, 40}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BusyRatio(c.before, c.after), c.want) << c.name;

  EXPECT_FALSE(ParseCpuTimes("intr 1 2 3\n"));
  EXPECT_FALSE(ParseCpuTimes("cpu  1 2\n"));
}

TEST(HostProvidersTest, ReadTheKernelFiles) {
  FakeProc proc;
  proc.Write("meminfo",
             "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\nBuffers:          50 kB\n"
             "Cached:          200 kB\nSwapCached:        0 kB\nSReclaimable:     25 kB\n");
  proc.Write("loadavg", "0.50 1.25 2.00 3/400 12345\n");
  proc.Write(std::to_string(::getpid()) + "/io",
             "rchar: 9\nwchar: 9\nsyscr: 1\nsyscw: 1\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n");
  proc.Write("stat", "cpu  1 1 1 1 0 0 0 0\n");
  const auto bg = zv::Context::Background();

  std::vector<model::Metric> mem;
  ASSERT_TRUE(MemProvider(proc.paths()).Provide(bg, mem));
  EXPECT_THAT(Lines(mem), ::testing::ElementsAre("used 1 640000 host used virtual memory",
                                                 "free 1 102400 host free virtual memory"));

  std::vector<model::Metric> load;
  ASSERT_TRUE(LoadProvider(proc.paths()).Provide(bg, load));
  ASSERT_EQ(load.size(), 3u);
  EXPECT_EQ(load[0].Name, "1");
  EXPECT_DOUBLE_EQ(load[1].Value, 1.25);
  EXPECT_EQ(load[2].Name, "15");
  EXPECT_EQ(load[2].Type, model::MetricTypeNone);
  EXPECT_EQ(load[2].Description, "host load average in the last 15 minutes");

  std::vector<model::Metric> io;
  ASSERT_TRUE(IoCountersProvider(proc.paths()).Provide(bg, io));
  EXPECT_THAT(Lines(io), ::testing::ElementsAre("read 1 4096 process io total read bytes",
                                                "write 1 8192 process io total write bytes"));

  // The same reading twice: no time passed, so no value and no error.
  std::vector<model::Metric> cpu;
  ASSERT_TRUE(CpuProvider(proc.paths(), milliseconds(1)).Provide(bg, cpu));
  EXPECT_THAT(cpu, IsEmpty());
}

TEST(HostProvidersTest, MissingFilesAreErrors) {
  FakeProc proc;
  proc.Write("meminfo", "MemTotal: 1 kB\n");
  const auto bg = zv::Context::Background();
  std::vector<model::Metric> out;
  struct Case {
    const char* name;
    std::shared_ptr<MetricProvider> provider;
    std::string want;
  };
  const Case cases[] = {
      {"cpu", std::make_shared<CpuProvider>(proc.paths()), "open " + proc.root() + "/stat: no such file or directory"},
      {"memory", std::make_shared<MemProvider>(proc.paths()), proc.root() + "/meminfo: no MemTotal or MemFree line"},
      {"load", std::make_shared<LoadProvider>(proc.paths()), "open " + proc.root() + "/loadavg: no such file or directory"},
      {"io", std::make_shared<IoCountersProvider>(proc.paths()),
       "open " + proc.root() + "/" + std::to_string(::getpid()) + "/io: no such file or directory"},
      {"disk", std::make_shared<DiskProvider>(proc.root() + "/none"),
       "statfs " + proc.root() + "/none: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto st = c.provider->Provide(bg, out);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
  EXPECT_THAT(out, IsEmpty());
}

TEST(ProcessProvidersTest, RealFiguresArePlausible) {
  const auto bg = zv::Context::Background();
  std::vector<model::Metric> disk;
  ASSERT_TRUE(DiskProvider("").Provide(bg, disk));
  ASSERT_EQ(disk.size(), 2u);
  EXPECT_GT(disk[0].Value + disk[1].Value, 0);

  std::vector<model::Metric> before;
  ASSERT_TRUE(HeapProvider().Provide(bg, before));
  ASSERT_EQ(before.size(), 6u);
  std::vector<char> block(32 << 20, 'x');
  std::vector<model::Metric> during;
  ASSERT_TRUE(HeapProvider().Provide(bg, during));
  EXPECT_GE(during[1].Value, before[1].Value + static_cast<double>(block.size()));  // heap_allocated
  EXPECT_GE(during[0].Value, during[1].Value);                                       // in use >= allocated
  EXPECT_GE(during[4].Value, during[0].Value);                                       // reserved >= in use
  EXPECT_EQ(during[4].Value, during[0].Value + during[2].Value);                     // reserved = in use + idle

  // heap_objects follows the objects the program holds.
  std::vector<std::unique_ptr<int>> objects;
  objects.reserve(10000);
  for (int i = 0; i < 10000; ++i) objects.push_back(std::make_unique<int>(i));
  std::vector<model::Metric> holding;
  ASSERT_TRUE(HeapProvider().Provide(bg, holding));
  EXPECT_EQ(holding[3].Name, "heap_objects");
  EXPECT_GE(holding[3].Value, during[3].Value + 10000);
  objects.clear();
  std::vector<model::Metric> released;
  ASSERT_TRUE(HeapProvider().Provide(bg, released));
  // The figures themselves are a few objects more.
  EXPECT_LE(released[3].Value, holding[3].Value - 10000 + 100);

  std::vector<model::Metric> cpu;
  ASSERT_TRUE(CpuProvider().Provide(bg, cpu));
  ASSERT_EQ(cpu.size(), 1u);
  EXPECT_GE(cpu[0].Value, 0.0);
  EXPECT_LE(cpu[0].Value, 1.0);
}

TEST(SelfMetricsProviderTest, ReportsWhatTheContextHolds) {
  SelfMetricsProvider p;
  const auto bg = zv::Context::Background();
  std::vector<model::Metric> none;
  ASSERT_TRUE(p.Provide(bg, none));
  EXPECT_THAT(none, IsEmpty());

  std::vector<model::Metric> both;
  ASSERT_TRUE(p.Provide(bg.WithValue(kSelfMetricsCalc, nanoseconds(1500000001)).WithValue(kSelfMetricsCount, std::int64_t{16}),
                        both));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Name, "calc");
  EXPECT_EQ(both[0].Type, model::MetricTypeSeconds);
  EXPECT_DOUBLE_EQ(both[0].Value, 1.500000001);
  EXPECT_EQ(both[1].Name, "");
  EXPECT_EQ(both[1].Type, model::MetricTypeCount);
  EXPECT_EQ(both[1].Value, 16);

  std::vector<model::Metric> count_only;
  ASSERT_TRUE(p.Provide(bg.WithValue(kSelfMetricsCount, std::int64_t{3}), count_only));
  ASSERT_EQ(count_only.size(), 1u);
  EXPECT_EQ(count_only[0].Description, "count of collected metrics");
}

TEST(PredefinedProvidersTest, SevenInOrder) {
  std::vector<std::string> names;
  for (const auto& p : PredefinedProviders("/tmp")) {
    names.push_back(p->Name());
    EXPECT_EQ(p->RefreshRateInterval(), nanoseconds(0));
  }
  EXPECT_THAT(names, ::testing::ElementsAre("sys_cpu", "sys_memory", "app_disk", "sys_load", "rt_memstats",
                                            "app_io_counters", "app_self_metrics"));
}

}  // namespace
}  // namespace zv::commons::metrics::providers
