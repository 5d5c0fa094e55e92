// How many CPUs this process may use, for sizing thread pools: the CPUs of
// its affinity mask (`taskset`, cpusets), lowered by the cgroup CPU quota
// where one is set. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv::platform::cpus {

// The CPUs the calling thread may run on, capped by the CPU quota of the
// process's cgroup (rounded up). Always at least 1.
int Usable();

// The cgroup CPU quota in whole CPUs (rounded up), or 0 when none is set or
// it cannot be read. `cgroup_root` is where the cgroup file systems are
// mounted and `proc_cgroup` the process's cgroup list (parameters for
// tests). A quota anywhere on the way up from the process's cgroup counts;
// the smallest wins. Both cgroup v2 ("cpu.max") and v1 ("cpu.cfs_quota_us")
// are read.
int QuotaCpus(const std::string& cgroup_root = "/sys/fs/cgroup",
              const std::string& proc_cgroup = "/proc/self/cgroup");

// A quota of `quota` microseconds per `period` in whole CPUs, rounded up;
// 0 for no quota (a negative or zero quota or period).
int CpusOfQuota(long long quota, long long period);

}  // namespace zv::platform::cpus
