#include "platform/cpus/cpus.h"

#include <sched.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace zv::platform::cpus {
namespace {

namespace stdfs = std::filesystem;

TEST(CpusOfQuotaTest, RoundsUpAndTreatsNoQuotaAsZero) {
  struct Case {
    long long quota, period;
    int want;
  };
  const Case cases[] = {
      {-1, 100000, 0}, {0, 100000, 0},      {100000, 0, 0},      {50000, 100000, 1},
      {100000, 100000, 1}, {150000, 100000, 2}, {400000, 100000, 4}, {1, 1000000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.quota) + "/" + std::to_string(c.period));
    EXPECT_EQ(CpusOfQuota(c.quota, c.period), c.want);
  }
}

class QuotaCpusTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& text) {
    stdfs::create_directories(stdfs::path(root_ + rel).parent_path());
    std::ofstream(root_ + rel) << text;
  }
  int Quota() { return QuotaCpus(root_ + "/sys", root_ + "/cgroup"); }

  zv::platform::testing::TempDir temp_dir_{"zv-cpus-test"};
  const std::string root_ = temp_dir_.Path();
};

TEST_F(QuotaCpusTest, CgroupV2ReadsTheSmallestQuotaOnTheWayUp) {
  Write("/cgroup", "0::/outer/inner\n");
  Write("/sys/outer/inner/cpu.max", "max 100000\n");
  EXPECT_EQ(Quota(), 0);
  Write("/sys/outer/cpu.max", "250000 100000\n");
  EXPECT_EQ(Quota(), 3);
  Write("/sys/cpu.max", "100000 100000\n");
  EXPECT_EQ(Quota(), 1);
}

TEST_F(QuotaCpusTest, CgroupV1ReadsTheCfsQuota) {
  Write("/cgroup", "4:memory:/x\n2:cpu,cpuacct:/job\n0::/\n");
  Write("/sys/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
  Write("/sys/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(Quota(), 0);
  Write("/sys/cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n");
  EXPECT_EQ(Quota(), 2);
}

TEST_F(QuotaCpusTest, MissingOrGarbledFilesMeanNoQuota) {
  EXPECT_EQ(Quota(), 0);  // no cgroup list at all
  Write("/cgroup", "garbage\n0::/a\n");
  Write("/sys/a/cpu.max", "lots 100000\n");
  EXPECT_EQ(Quota(), 0);
  Write("/sys/a/cpu.max", "100000\n");
  EXPECT_EQ(Quota(), 0);
}

// The CPUs this test may use, lowest first.
std::vector<int> OwnCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(UsableTest, FollowsTheAffinityMaskOfAProgramUnderTaskset) {
  const std::vector<int> own = OwnCpus();
  ASSERT_FALSE(own.empty());
  const int quota = QuotaCpus();
  for (size_t n : {size_t{1}, std::min<size_t>(3, own.size())}) {
    std::string list;
    for (size_t i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(own[i]);
    SCOPED_TRACE(list);
    const int want = quota > 0 && quota < static_cast<int>(n) ? quota : static_cast<int>(n);
    EXPECT_EQ(RunCommand("taskset -c " + list + " " ZV_PRINT_CPUS_PROGRAM), std::to_string(want) + "\n");
  }
}

}  // namespace
}  // namespace zv::platform::cpus
