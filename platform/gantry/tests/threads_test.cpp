// The engine's I/O threads follow the CPUs the process may use: the same
// program under taskset with one and with three CPUs differs by two threads.
#include <sched.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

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

// The thread count the program prints when pinned to the first `n` CPUs.
int ThreadsOn(const std::vector<int>& cpus, size_t n) {
  std::string list;
  for (size_t i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(cpus[i]);
  FILE* p = ::popen(("taskset -c " + list + " " ZV_GANTRY_THREADS_PROGRAM).c_str(), "r");
  if (!p) return -1;
  int threads = -1;
  if (std::fscanf(p, "%d", &threads) != 1) threads = -1;
  ::pclose(p);
  return threads;
}

TEST(EngineThreadsTest, IoThreadsFollowTheAffinityMask) {
  const std::vector<int> cpus = OwnCpus();
  if (cpus.size() < 3) GTEST_SKIP() << "needs three CPUs";
  const int one = ThreadsOn(cpus, 1);
  const int three = ThreadsOn(cpus, 3);
  ASSERT_GT(one, 0);
  EXPECT_EQ(three - one, 2);
}

}  // namespace
