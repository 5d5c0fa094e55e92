// The machine and process description of a bundle (system/system-info.json),
// read from the kernel's files. The roots are parameters so that tests can
// point them at fixture trees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/supportbundle/supportbundle.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle {

struct HostPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";
  std::string root = "/";  // for container markers such as /.dockerenv
};

// One record per logical processor, as /proc/cpuinfo describes it.
zv::Result<nlohmann::ordered_json> CpuRecords(const HostPaths& paths);
// MemTotal of /proc/meminfo, in bytes.
zv::Result<std::uint64_t> TotalMemory(const HostPaths& paths);
// The host record.
zv::Result<nlohmann::ordered_json> HostRecord(const HostPaths& paths);
// The host record of empty texts and zeros.
nlohmann::ordered_json EmptyHostRecord();

// Reports a failed step by its name ("cpu", "totalMemory", "host").
using SystemInfoFailure = std::function<void(std::string_view what, const zv::Error& err)>;

// The whole description; a failed step leaves its member empty and is
// reported to `on_failure`.
nlohmann::ordered_json GenerateSystemInfo(const HostPaths& paths, const SystemInfoFailure& on_failure);

// The system information part over other roots than the machine's own.
std::shared_ptr<PartAggregator> NewSystemInfoPart(HostPaths paths);

}  // namespace zv::commons::supportbundle
