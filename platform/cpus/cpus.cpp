#include "platform/cpus/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace zv::platform::cpus {
namespace {

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string text;
  std::getline(in, text, '\0');
  if (text.size() > 4096) text.resize(4096);
  return text;
}

bool ParseInt(std::string_view s, long long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "max 100000" or "200000 100000" (cgroup v2).
int CpusOfCpuMax(std::string_view text) {
  text = Trim(text);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return 0;
  long long quota = 0, period = 0;
  if (!ParseInt(text.substr(0, space), quota) || !ParseInt(Trim(text.substr(space + 1)), period)) return 0;
  return CpusOfQuota(quota, period);
}

int CpusOfCfs(const std::string& dir) {
  long long quota = 0, period = 0;
  if (!ParseInt(Trim(ReadSmallFile(dir + "/cpu.cfs_quota_us")), quota)) return 0;
  if (!ParseInt(Trim(ReadSmallFile(dir + "/cpu.cfs_period_us")), period)) return 0;
  return CpusOfQuota(quota, period);
}

// `path` and each of its parents up to the root ("/a/b", "/a", "").
std::vector<std::string> Ancestry(std::string path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (true) {
    if (path.find("/..") == std::string::npos) out.push_back(path);
    if (path.empty()) break;
    const size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
  return out;
}

void Lower(int& best, int cpus) {
  if (cpus > 0 && (best == 0 || cpus < best)) best = cpus;
}

}  // namespace

int CpusOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<int>(std::min<long long>(cpus, 1 << 20));
}

int QuotaCpus(const std::string& cgroup_root, const std::string& proc_cgroup) {
  std::istringstream lines(ReadSmallFile(proc_cgroup));
  int best = 0;
  for (std::string line; std::getline(lines, line);) {
    // "hierarchy-id:controllers:path"
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      for (const auto& dir : Ancestry(path)) Lower(best, CpusOfCpuMax(ReadSmallFile(cgroup_root + dir + "/cpu.max")));
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "cpu") continue;
      // Mounted as "cpu" or with its companion as "cpu,cpuacct".
      for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
        for (const auto& dir : Ancestry(path)) Lower(best, CpusOfCfs(cgroup_root + mount + dir));
      }
    }
  }
  return best;
}

int Usable() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = 1;
  const int quota = QuotaCpus();
  if (quota > 0 && quota < cpus) cpus = quota;
  return cpus;
}

}  // namespace zv::platform::cpus
