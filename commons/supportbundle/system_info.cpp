#include "commons/supportbundle/system_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <sstream>

#include "commons/supportbundle/internal.h"
#include "commons/utils/osutil/osutil.h"
#include "platform/strings/strings.h"

namespace zv::commons::supportbundle {

namespace {

std::string Trim(std::string_view s) { return std::string(platform::strings::TrimSpace(s)); }

using json = nlohmann::ordered_json;

using utils::osutil::ReadFile;

std::string FirstLine(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return {};
  return Trim(text->substr(0, text->find('\n')));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

template <class T>
T ParseNumber(std::string_view s) {
  T v{};
  s = std::string_view(s).substr(0, s.find_first_not_of("0123456789.-+"));
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}


// KEY=value lines of os-release, quotes removed.
std::map<std::string, std::string> OsRelease(const HostPaths& paths) {
  std::map<std::string, std::string> out;
  auto text = ReadFile(internal::Join(paths.etc, "os-release"));
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    std::string v = Trim(std::string_view(line).substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    out[Trim(std::string_view(line).substr(0, eq))] = v;
  }
  return out;
}

std::string PlatformFamily(const std::string& id, const std::string& id_like) {
  static const std::map<std::string, std::string> kFamilies = {
      {"debian", "debian"},   {"ubuntu", "debian"},   {"linuxmint", "debian"}, {"raspbian", "debian"},
      {"rhel", "rhel"},       {"centos", "rhel"},     {"rocky", "rhel"},       {"almalinux", "rhel"},
      {"ol", "rhel"},         {"amzn", "rhel"},       {"fedora", "fedora"},    {"sles", "suse"},
      {"opensuse", "suse"},   {"opensuse-leap", "suse"}, {"alpine", "alpine"}, {"arch", "arch"},
      {"gentoo", "gentoo"},
  };
  if (auto it = kFamilies.find(id); it != kFamilies.end()) return it->second;
  for (const auto& like : SplitWords(id_like)) {
    if (auto it = kFamilies.find(like); it != kFamilies.end()) return it->second;
  }
  return {};
}

// What the host runs in: a container first, then a hypervisor.
std::pair<std::string, std::string> Virtualization(const HostPaths& paths) {
  if (Exists(internal::Join(paths.root, ".dockerenv"))) return {"docker", "guest"};
  if (Exists(internal::Join(paths.root, "run/.containerenv"))) return {"podman", "guest"};
  if (auto cg = ReadFile(internal::Join(paths.proc, "1/cgroup")); cg) {
    if (cg->find("docker") != std::string::npos) return {"docker", "guest"};
    if (cg->find("lxc") != std::string::npos) return {"lxc", "guest"};
  }
  using platform::strings::ToLowerAscii;
  const std::string vendor = ToLowerAscii(FirstLine(internal::Join(paths.sys, "class/dmi/id/sys_vendor")));
  const std::string product = ToLowerAscii(FirstLine(internal::Join(paths.sys, "class/dmi/id/product_name")));
  if (vendor.find("qemu") != std::string::npos || product.find("kvm") != std::string::npos) return {"kvm", "guest"};
  if (vendor.find("vmware") != std::string::npos) return {"vmware", "guest"};
  if (vendor.find("xen") != std::string::npos) return {"xen", "guest"};
  if (vendor.find("microsoft") != std::string::npos) return {"hyperv", "guest"};
  if (vendor.find("innotek") != std::string::npos || product.find("virtualbox") != std::string::npos) {
    return {"vbox", "guest"};
  }
  if (vendor.find("amazon") != std::string::npos) return {"kvm", "guest"};
  return {"", ""};
}

std::uint64_t CountProcesses(const HostPaths& paths) {
  DIR* d = ::opendir(paths.proc.c_str());
  if (d == nullptr) return 0;
  std::uint64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) ++n;
  }
  ::closedir(d);
  return n;
}

std::uint64_t StatusBytes(const std::string& text, std::string_view key) {
  const std::string needle = "\n" + std::string(key) + ":";
  const std::string hay = "\n" + text;
  const auto pos = hay.find(needle);
  if (pos == std::string::npos) return 0;
  return ParseNumber<std::uint64_t>(Trim(std::string_view(hay).substr(pos + needle.size()))) * 1024;
}

}  // namespace

zv::Result<json> CpuRecords(const HostPaths& paths) {
  auto text = ReadFile(internal::Join(paths.proc, "cpuinfo"));
  if (!text) return zv::Fail(text.error());
  json records = json::array();
  json current;
  auto flush = [&] {
    if (!current.is_null()) records.push_back(std::move(current));
    current = json();
  };
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      if (Trim(line).empty()) flush();
      continue;
    }
    const std::string key = Trim(std::string_view(line).substr(0, colon));
    const std::string value = Trim(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      flush();
      current = json{{"cpu", ParseNumber<std::int32_t>(value)},
                     {"vendorId", ""},
                     {"family", ""},
                     {"model", ""},
                     {"stepping", 0},
                     {"physicalId", ""},
                     {"coreId", ""},
                     {"cores", 0},
                     {"modelName", ""},
                     {"mhz", 0.0},
                     {"cacheSize", 0},
                     {"flags", json::array()},
                     {"microcode", ""}};
      continue;
    }
    if (current.is_null()) continue;
    if (key == "vendor_id") current["vendorId"] = value;
    else if (key == "cpu family") current["family"] = value;
    else if (key == "model") current["model"] = value;
    else if (key == "stepping") current["stepping"] = ParseNumber<std::int32_t>(value);
    else if (key == "physical id") current["physicalId"] = value;
    else if (key == "core id") current["coreId"] = value;
    else if (key == "cpu cores") current["cores"] = ParseNumber<std::int32_t>(value);
    else if (key == "model name") current["modelName"] = value;
    else if (key == "cpu MHz") current["mhz"] = ParseNumber<double>(value);
    else if (key == "cache size") current["cacheSize"] = ParseNumber<std::int32_t>(value);
    else if (key == "flags" || key == "Features") current["flags"] = SplitWords(value);
    else if (key == "microcode") current["microcode"] = value;
  }
  flush();
  if (records.empty()) return json();  // no processor described: null, as for a failure
  return records;
}

zv::Result<std::uint64_t> TotalMemory(const HostPaths& paths) {
  const std::string path = internal::Join(paths.proc, "meminfo");
  auto text = ReadFile(path);
  if (!text) return zv::Fail(text.error());
  if (text->find("MemTotal:") == std::string::npos) return zv::Fail(zv::Error(path + ": no MemTotal line"));
  return StatusBytes(*text, "MemTotal");
}

json EmptyHostRecord() {
  return json{{"hostname", ""},        {"uptime", 0},           {"bootTime", 0},
              {"procs", 0},            {"os", ""},              {"platform", ""},
              {"platformFamily", ""},  {"platformVersion", ""}, {"kernelVersion", ""},
              {"virtualizationSystem", ""}, {"virtualizationRole", ""}, {"hostid", ""}};
}

zv::Result<json> HostRecord(const HostPaths& paths) {
  auto stat_text = ReadFile(internal::Join(paths.proc, "stat"));
  if (!stat_text) return zv::Fail(stat_text.error());
  const auto btime_pos = ("\n" + *stat_text).find("\nbtime ");
  if (btime_pos == std::string::npos) return zv::Fail(zv::Error(internal::Join(paths.proc, "stat") + ": no btime line"));
  const auto boot_time = ParseNumber<std::uint64_t>(Trim(std::string_view(*stat_text).substr(btime_pos + 6)));
  auto uptime_text = ReadFile(internal::Join(paths.proc, "uptime"));
  if (!uptime_text) return zv::Fail(uptime_text.error());
  const auto uptime = static_cast<std::uint64_t>(ParseNumber<double>(Trim(*uptime_text)));

  json host = EmptyHostRecord();
  host["hostname"] = FirstLine(internal::Join(paths.proc, "sys/kernel/hostname"));
  host["uptime"] = uptime;
  host["bootTime"] = boot_time;
  host["procs"] = CountProcesses(paths);
  host["os"] = "linux";
  const auto release = OsRelease(paths);
  const std::string id = release.count("ID") ? release.at("ID") : "";
  host["platform"] = id;
  host["platformFamily"] = PlatformFamily(id, release.count("ID_LIKE") ? release.at("ID_LIKE") : "");
  std::string version = release.count("VERSION_ID") ? release.at("VERSION_ID") : "";
  if (id == "debian") {
    // Debian names its point release only here.
    if (std::string point = FirstLine(internal::Join(paths.etc, "debian_version")); !point.empty()) version = point;
  }
  host["platformVersion"] = version;
  host["kernelVersion"] = FirstLine(internal::Join(paths.proc, "sys/kernel/osrelease"));
  const auto [virt_system, virt_role] = Virtualization(paths);
  host["virtualizationSystem"] = virt_system;
  host["virtualizationRole"] = virt_role;
  std::string host_id = FirstLine(internal::Join(paths.sys, "class/dmi/id/product_uuid"));
  if (host_id.empty()) host_id = FirstLine(internal::Join(paths.etc, "machine-id"));
  if (host_id.empty()) host_id = FirstLine(internal::Join(paths.proc, "sys/kernel/random/boot_id"));
  host["hostid"] = platform::strings::ToLowerAscii(host_id);
  return host;
}

json GenerateSystemInfo(const HostPaths& paths, const SystemInfoFailure& on_failure) {
  // The process's memory: what it holds resident.
  std::uint64_t process_memory = 0;
  if (auto status = ReadFile(internal::Join(paths.proc, "self/status")); status) {
    process_memory = StatusBytes(*status, "VmRSS");
  }
  json cpu;
  if (auto c = CpuRecords(paths); c) {
    cpu = std::move(*c);
  } else {
    on_failure("cpu", c.error());
  }
  std::uint64_t total = 0;
  if (auto t = TotalMemory(paths); t) {
    total = *t;
  } else {
    on_failure("totalMemory", t.error());
  }
  json host;
  if (auto h = HostRecord(paths); h) {
    host = std::move(*h);
  } else {
    on_failure("host", h.error());
    host = EmptyHostRecord();
  }
  json info;
  info["Cpu"] = std::move(cpu);
  info["TotalMemory"] = total;
  info["ProcessMemory"] = process_memory;
  info["Host"] = host;
  info["OsArch"] = "amd64";
  info["OsName"] = "linux";
  info["OsVersion"] = host["platformVersion"];
  return info;
}

namespace {

class systemInfoDescriptor final : public AggregationDescriptor {
 public:
  systemInfoDescriptor(std::string dest, std::function<json(const zv::Context&, const std::string&)> generate)
      : destFileName(std::move(dest)), generateJson(std::move(generate)) {}

  zv::Status WriteToFile(const zv::Context& ctx, const std::string& dir, const std::string& bundle_id) override {
    auto logger = internal::Logger();
    auto fail = [&](const zv::Error& err) {
      if (logger) logger->Errorfc(ctx, "Failed writing system info for support bundle id '%s'; error: %+v", bundle_id, err);
      return zv::Ok();
    };
    const std::string path = internal::Join(dir, destFileName);
    auto fd = internal::CreateFile(path);
    if (!fd) return fail(fd.error());
    std::string text;
    try {
      text = generateJson(ctx, bundle_id).dump(1, '\t', false, json::error_handler_t::replace);
    } catch (const std::exception& e) {
      ::close(*fd);
      return fail(zv::Error(e.what()));
    }
    auto st = internal::WriteAll(*fd, text, path);
    ::close(*fd);
    if (!st) return fail(st.error());
    return zv::Ok();
  }

 private:
  std::string destFileName;
  std::function<json(const zv::Context&, const std::string&)> generateJson;
};

class systemInfoAggregator final : public PartAggregator {
 public:
  explicit systemInfoAggregator(HostPaths paths) : paths_(std::move(paths)) {}

  zv::Result<std::vector<std::shared_ptr<AggregationDescriptor>>> Descriptors() override {
    auto generate = [paths = paths_](const zv::Context& ctx, const std::string& bundle_id) {
      auto logger = internal::Logger();
      return GenerateSystemInfo(paths, [&](std::string_view what, const zv::Error& err) {
        if (logger) {
          logger->Errorfc(ctx, "Failed getting '%s' system info for support bundle id '%s'; error: %+v", what, bundle_id,
                          err);
        }
      });
    };
    return std::vector<std::shared_ptr<AggregationDescriptor>>{
        std::make_shared<systemInfoDescriptor>("system-info.json", generate)};
  }
  std::string DirName() const override { return "system"; }

 private:
  HostPaths paths_;
};

}  // namespace

std::shared_ptr<PartAggregator> NewSystemInfoPart(HostPaths paths) {
  return std::make_shared<systemInfoAggregator>(std::move(paths));
}

void WithSystemInfo(std::vector<std::shared_ptr<PartAggregator>>& parts) {
  parts.push_back(NewSystemInfoPart(HostPaths{}));
}

}  // namespace zv::commons::supportbundle
