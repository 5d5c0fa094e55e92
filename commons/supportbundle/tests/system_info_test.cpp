#include "commons/supportbundle/system_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "commons/supportbundle/tests/test_util.h"

namespace zv::commons::supportbundle {
namespace {

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

constexpr char kCpuInfo[] =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 85\n"
    "model name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"
    "stepping\t: 4\n"
    "microcode\t: 0x2006e05\n"
    "cpu MHz\t\t: 2394.374\n"
    "cache size\t: 28160 KB\n"
    "physical id\t: 0\n"
    "core id\t\t: 0\n"
    "cpu cores\t: 2\n"
    "flags\t\t: fpu vme sse2 hypervisor\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: GenuineIntel\n"
    "core id\t\t: 1\n"
    "flags\t\t: fpu\n";

// A small machine: two processors, 16 GiB, Debian 12 in Docker.
struct Fixture {
  TempDir tmp;
  HostPaths paths;

  Fixture() {
    paths = HostPaths{tmp.Path("proc"), tmp.Path("sys"), tmp.Path("etc"), tmp.Path()};
    testing::WriteFile(tmp.Path("proc/cpuinfo"), kCpuInfo);
    testing::WriteFile(tmp.Path("proc/meminfo"), "MemTotal:       16384000 kB\nMemFree:         1000 kB\n");
    testing::WriteFile(tmp.Path("proc/stat"), "cpu  1 2 3 4\nbtime 1598745600\nprocesses 10\n");
    testing::WriteFile(tmp.Path("proc/uptime"), "3600.52 7000.00\n");
    testing::WriteFile(tmp.Path("proc/sys/kernel/hostname"), "node-1\n");
    testing::WriteFile(tmp.Path("proc/sys/kernel/osrelease"), "6.1.0-18-amd64\n");
    testing::WriteFile(tmp.Path("proc/self/status"), "Name:\tx\nVmRSS:\t    2048 kB\n");
    testing::WriteFile(tmp.Path("proc/1/cgroup"), "0::/\n");
    testing::WriteFile(tmp.Path("proc/42/cgroup"), "0::/\n");
    testing::WriteFile(tmp.Path("etc/os-release"), "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
    testing::WriteFile(tmp.Path("etc/debian_version"), "12.5\n");
    testing::WriteFile(tmp.Path("etc/machine-id"), "0123456789ABCDEF\n");
    testing::WriteFile(tmp.Path(".dockerenv"), "");
  }
};

std::vector<std::string> Keys(const json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

TEST(SystemInfoTest, DescribesTheMachineFromTheKernelFiles) {
  Fixture f;
  std::vector<std::string> failures;
  const json info = GenerateSystemInfo(f.paths, [&](std::string_view what, const zv::Error&) {
    failures.emplace_back(what);
  });
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_THAT(Keys(info), ElementsAre("Cpu", "TotalMemory", "ProcessMemory", "Host", "OsArch", "OsName", "OsVersion"));

  ASSERT_EQ(info["Cpu"].size(), 2u);
  const json& cpu0 = info["Cpu"][0];
  EXPECT_THAT(Keys(cpu0), ElementsAre("cpu", "vendorId", "family", "model", "stepping", "physicalId", "coreId", "cores",
                                      "modelName", "mhz", "cacheSize", "flags", "microcode"));
  EXPECT_EQ(cpu0, json::parse(R"({"cpu":0,"vendorId":"GenuineIntel","family":"6","model":"85","stepping":4,
      "physicalId":"0","coreId":"0","cores":2,"modelName":"Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz","mhz":2394.374,
      "cacheSize":28160,"flags":["fpu","vme","sse2","hypervisor"],"microcode":"0x2006e05"})"));
  EXPECT_EQ(info["Cpu"][1]["cpu"], 1);
  EXPECT_EQ(info["Cpu"][1]["coreId"], "1");

  EXPECT_EQ(info["TotalMemory"], 16384000ull * 1024);
  EXPECT_EQ(info["ProcessMemory"], 2048ull * 1024);
  EXPECT_EQ(info["Host"], json::parse(R"({"hostname":"node-1","uptime":3600,"bootTime":1598745600,"procs":2,
      "os":"linux","platform":"debian","platformFamily":"debian","platformVersion":"12.5",
      "kernelVersion":"6.1.0-18-amd64","virtualizationSystem":"docker","virtualizationRole":"guest",
      "hostid":"0123456789abcdef"})"));
  EXPECT_EQ(info["OsArch"], "amd64");
  EXPECT_EQ(info["OsName"], "linux");
  EXPECT_EQ(info["OsVersion"], "12.5");
}

TEST(SystemInfoTest, FailedStepsLeaveTheirMemberEmpty) {
  Fixture f;
  std::filesystem::remove(f.tmp.Path("proc/cpuinfo"));
  std::filesystem::remove(f.tmp.Path("proc/meminfo"));
  std::filesystem::remove(f.tmp.Path("proc/uptime"));
  std::vector<std::string> failures;
  const json info = GenerateSystemInfo(f.paths, [&](std::string_view what, const zv::Error& err) {
    failures.push_back(std::string(what) + ": " + err.Text());
  });
  EXPECT_THAT(failures, ElementsAre("cpu: open " + (f.tmp.Path("proc/cpuinfo")) + ": no such file or directory",
                                    "totalMemory: open " + (f.tmp.Path("proc/meminfo")) + ": no such file or directory",
                                    "host: open " + (f.tmp.Path("proc/uptime")) + ": no such file or directory"));
  EXPECT_TRUE(info["Cpu"].is_null());
  EXPECT_EQ(info["TotalMemory"], 0);
  EXPECT_EQ(info["Host"], EmptyHostRecord());
  EXPECT_EQ(info["OsVersion"], "");
}

TEST(SystemInfoTest, PartWritesTheFileEvenWithoutProcessorData) {
  Fixture f;
  std::filesystem::remove(f.tmp.Path("proc/cpuinfo"));
  auto logger = std::make_shared<log::testing::RecordingLogger>();
  SetLogger(logger);
  auto agg = NewAggregator([&](std::vector<std::shared_ptr<PartAggregator>>& parts) {
    parts.push_back(NewSystemInfoPart(f.paths));
  });
  ASSERT_TRUE(agg->AggregateInto(zv::Context::Background(), f.tmp.Path("out"), "b1"));
  const std::string text = testing::ReadFile(f.tmp.Path("out/system/system-info.json"));
  EXPECT_THAT(text, HasSubstr("{\n\t\"Cpu\": null,\n\t\"TotalMemory\": 16777216000,"));
  EXPECT_THAT(logger->Lines(), ElementsAre(HasSubstr("Failed getting 'cpu' system info for support bundle id 'b1'; "
                                                     "error: open ")));
}

TEST(SystemInfoTest, RealMachineIsPlausible) {
  std::vector<std::string> failures;
  const json info = GenerateSystemInfo(HostPaths{}, [&](std::string_view what, const zv::Error& err) {
    failures.push_back(std::string(what) + ": " + err.Text());
  });
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_GE(info["Cpu"].size(), 1u);
  EXPECT_GT(info["TotalMemory"].get<std::uint64_t>(), info["ProcessMemory"].get<std::uint64_t>());
  EXPECT_GT(info["ProcessMemory"].get<std::uint64_t>(), 0u);
  EXPECT_GT(info["Host"]["procs"].get<std::uint64_t>(), 0u);
  EXPECT_GT(info["Host"]["bootTime"].get<std::uint64_t>(), 1500000000u);
  EXPECT_FALSE(info["Host"]["kernelVersion"].get<std::string>().empty());
}

}  // namespace
}  // namespace zv::commons::supportbundle
