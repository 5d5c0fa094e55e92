#include "commons/metrics/providers/providers.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <thread>

#include "commons/utils/osutil/osutil.h"
#include "platform/core/malloc_figures.h"

namespace zv::commons::metrics::providers {

namespace {

using model::Metric;

using utils::osutil::ReadFile;

// The number after "key:" on its own line of a "key: value" file; none when
// the key is missing.
std::optional<std::uint64_t> FieldValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t v = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), v).ec != std::errc()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

Metric Make(double value, std::string name, model::MetricType type, std::string description) {
  Metric m;
  m.Value = value;
  m.Name = std::move(name);
  m.Type = type;
  m.Description = std::move(description);
  return m;
}

}  // namespace

zv::Result<CpuTimes> ParseCpuTimes(std::string_view proc_stat) {
  if (!proc_stat.starts_with("cpu ")) return zv::Fail(zv::Error("/proc/stat: no aggregate cpu line"));
  std::string_view line = proc_stat.substr(4, proc_stat.find('\n') - 4);
  // user nice system idle iowait irq softirq steal; guest times are already
  // part of user and nice.
  std::uint64_t fields[8] = {};
  int n = 0;
  std::istringstream in{std::string(line)};
  while (n < 8 && in >> fields[n]) ++n;
  if (n < 4) return zv::Fail(zv::Error("/proc/stat: short cpu line"));
  CpuTimes t;
  for (int i = 0; i < n; ++i) t.total += fields[i];
  t.idle = fields[3];
  return t;
}

std::optional<double> BusyRatio(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return std::nullopt;
  const double total = static_cast<double>(after.total - before.total);
  const double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
  const double busy = total - idle;
  if (busy <= 0) return 0.0;
  if (busy >= total) return 1.0;
  return busy / total;
}

zv::Status CpuProvider::Provide(const zv::Context&, std::vector<Metric>& out) {
  const std::string path = paths_.proc + "/stat";
  auto first = ReadFile(path);
  if (!first) return zv::Fail(first.error());
  auto before = ParseCpuTimes(*first);
  if (!before) return zv::Fail(before.error());
  std::this_thread::sleep_for(sample_);
  auto second = ReadFile(path);
  if (!second) return zv::Fail(second.error());
  auto after = ParseCpuTimes(*second);
  if (!after) return zv::Fail(after.error());
  if (auto ratio = BusyRatio(*before, *after)) out.push_back(Make(*ratio, "", model::MetricTypeRatio, ""));
  return zv::Ok();
}

zv::Status MemProvider::Provide(const zv::Context&, std::vector<Metric>& out) {
  const std::string path = paths_.proc + "/meminfo";
  auto text = ReadFile(path);
  if (!text) return zv::Fail(text.error());
  auto total = FieldValue(*text, "MemTotal");
  auto free = FieldValue(*text, "MemFree");
  if (!total || !free) return zv::Fail(zv::Error(path + ": no MemTotal or MemFree line"));
  const std::uint64_t buffers = FieldValue(*text, "Buffers").value_or(0);
  // Page cache counts reclaimable slab too: both are given back on demand.
  const std::uint64_t cached = FieldValue(*text, "Cached").value_or(0) + FieldValue(*text, "SReclaimable").value_or(0);
  const std::uint64_t taken = *free + buffers + cached;
  const std::uint64_t used = *total > taken ? *total - taken : 0;
  out.push_back(Make(static_cast<double>(used * 1024), "used", model::MetricTypeBytes, "host used virtual memory"));
  out.push_back(Make(static_cast<double>(*free * 1024), "free", model::MetricTypeBytes, "host free virtual memory"));
  return zv::Ok();
}

zv::Status DiskProvider::Provide(const zv::Context&, std::vector<Metric>& out) {
  const std::string dir = HomeDir.empty() ? "/" : HomeDir;
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return zv::Fail(zv::SystemError("statfs", dir, errno));
  const double unit = static_cast<double>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  out.push_back(Make(static_cast<double>(st.f_blocks - st.f_bfree) * unit, "used", model::MetricTypeBytes,
                     "used bytes for app home directory disk device"));
  out.push_back(Make(static_cast<double>(st.f_bavail) * unit, "free", model::MetricTypeBytes,
                     "free bytes for app home directory disk device"));
  return zv::Ok();
}

zv::Status LoadProvider::Provide(const zv::Context&, std::vector<Metric>& out) {
  const std::string path = paths_.proc + "/loadavg";
  auto text = ReadFile(path);
  if (!text) return zv::Fail(text.error());
  std::istringstream in(*text);
  double l1 = 0;
  double l5 = 0;
  double l15 = 0;
  if (!(in >> l1 >> l5 >> l15)) return zv::Fail(zv::Error(path + ": unexpected content"));
  out.push_back(Make(l1, "1", model::MetricTypeNone, "host load average in the last minute"));
  out.push_back(Make(l5, "5", model::MetricTypeNone, "host load average in the last 5 minutes"));
  out.push_back(Make(l15, "15", model::MetricTypeNone, "host load average in the last 15 minutes"));
  return zv::Ok();
}

zv::Status HeapProvider::Provide(const zv::Context&, std::vector<Metric>& out) {
  const platform::MallocFigures m = platform::ReadMallocFigures();
  // Chunks freed into the fast lists still look used to the allocator: they
  // count as in use, like free slots of a busy page would.
  const double allocated = static_cast<double>(m.allocated);
  const double in_use = allocated + static_cast<double>(m.fastbin_free);
  const double idle = static_cast<double>(m.free_held);
  const double reserved = static_cast<double>(m.reserved);
  out.push_back(Make(in_use, "heap_in_use", model::MetricTypeBytes, "process rt heap bytes in use"));
  out.push_back(Make(allocated, "heap_allocated", model::MetricTypeBytes, "process rt heap allocated bytes"));
  out.push_back(Make(idle, "heap_idle", model::MetricTypeBytes, "process rt heap idle bytes"));
  out.push_back(Make(static_cast<double>(m.objects), "heap_objects", model::MetricTypeCount,
                     "process rt heap number of objects"));
  out.push_back(Make(reserved, "heap_reserved", model::MetricTypeBytes, "process rt heap reserved bytes"));
  out.push_back(Make(0, "gc_cpu_fraction", model::MetricTypeRatio, "process rt cpu used by gc. value is between 0 and 1"));
  return zv::Ok();
}

zv::Status IoCountersProvider::Provide(const zv::Context&, std::vector<Metric>& out) {
  const std::string path = paths_.proc + "/" + std::to_string(::getpid()) + "/io";
  auto text = ReadFile(path);
  if (!text) return zv::Fail(text.error());
  auto read = FieldValue(*text, "read_bytes");
  auto write = FieldValue(*text, "write_bytes");
  if (!read || !write) return zv::Fail(zv::Error(path + ": no read_bytes or write_bytes line"));
  out.push_back(Make(static_cast<double>(*read), "read", model::MetricTypeBytes, "process io total read bytes"));
  out.push_back(Make(static_cast<double>(*write), "write", model::MetricTypeBytes, "process io total write bytes"));
  return zv::Ok();
}

zv::Status SelfMetricsProvider::Provide(const zv::Context& ctx, std::vector<Metric>& out) {
  if (const auto* calc = ctx.Value(kSelfMetricsCalc)) {
    out.push_back(Make(static_cast<double>(calc->count()) / 1e9, "calc", model::MetricTypeSeconds,
                       "total time to collect all metrics"));
  }
  if (const auto* count = ctx.Value(kSelfMetricsCount)) {
    out.push_back(Make(static_cast<double>(*count), "", model::MetricTypeCount, "count of collected metrics"));
  }
  return zv::Ok();
}

std::vector<std::shared_ptr<MetricProvider>> PredefinedProviders(const std::string& home_dir) {
  return {
      std::make_shared<CpuProvider>(),    std::make_shared<MemProvider>(),
      std::make_shared<DiskProvider>(home_dir), std::make_shared<LoadProvider>(),
      std::make_shared<HeapProvider>(),   std::make_shared<IoCountersProvider>(),
      std::make_shared<SelfMetricsProvider>(),
  };
}

}  // namespace zv::commons::metrics::providers
