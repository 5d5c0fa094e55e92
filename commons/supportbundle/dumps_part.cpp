#include <unistd.h>

#include <thread>

#include "commons/supportbundle/internal.h"
#include "commons/supportbundle/profiling/cpu_profiler.h"
#include "commons/supportbundle/profiling/dumps.h"
#include "commons/supportbundle/profiling/profile_builder.h"
#include "commons/supportbundle/supportbundle.h"
#include "platform/format/format.h"

namespace zv::commons::supportbundle {

namespace {

using profiling::DumpKind;

struct DumpRow {
  const char* prefix;
  DumpKind kind;
};

// The dumps of one round, in the order they are listed and named.
constexpr DumpRow kDumpRows[] = {
    {"stack_blocking", DumpKind::kBlocking},   {"stack_all", DumpKind::kAllStacks},
    {"heap_dump", DumpKind::kHeap},            {"heap_dump_allocs", DumpKind::kHeapAllocs},
    {"stack_threadcreate", DumpKind::kThreadCreate}, {"stack_mutex", DumpKind::kMutex},
};

zv::Status WriteProfile(int fd, const zv::profiling::Profile& profile, const std::string& path) {
  auto data = profiling::GzipProfile(profile);
  if (!data) return zv::Fail(data.error());
  return internal::WriteAll(fd, *data, path);
}

class dumpDescriptor final : public AggregationDescriptor {
 public:
  dumpDescriptor(std::string dest_prefix, DumpKind kind, int count, std::chrono::nanoseconds interval)
      : destFileName(std::move(dest_prefix)), profileName(profiling::DumpName(kind)), kind_(kind),
        triggerCount(count), triggerInterval(interval) {}

  zv::Status WriteToFile(const zv::Context& ctx, const std::string& dir, const std::string& bundle_id) override {
    auto logger = internal::Logger();
    for (int i = 0; i < triggerCount; ++i) {
      if (auto err = ctx.Err()) return zv::Fail(*err);
      const std::string path = internal::Join(dir, zv::format::Sprintf("%s_%d.pprof", destFileName, i));
      profiling::PrepareDump(kind_);
      if (auto st = WriteOne(path); !st && logger) {
        logger->Errorfc(ctx, "Failed writing '%s' stack traces for support bundle id '%s'; error: %+v", profileName,
                        bundle_id, st.error());
      }
      // The rounds keep their spacing whatever the context does.
      std::this_thread::sleep_for(triggerInterval);
    }
    return zv::Ok();
  }

 private:
  zv::Status WriteOne(const std::string& path) const {
    auto fd = internal::CreateFile(path);
    if (!fd) return zv::Fail(fd.error());
    zv::Status st = zv::Ok();
    if (auto profile = profiling::TakeDump(kind_); profile) {
      st = WriteProfile(*fd, *profile, path);
    } else {
      st = zv::Fail(profile.error());
    }
    ::close(*fd);
    return st;
  }

  std::string destFileName;
  std::string profileName;
  DumpKind kind_;
  int triggerCount;
  std::chrono::nanoseconds triggerInterval;
};

class stackAndHeapAggregator final : public PartAggregator {
 public:
  stackAndHeapAggregator(int count, std::chrono::nanoseconds interval) : triggerCount(count), triggerInterval(interval) {}

  zv::Result<std::vector<std::shared_ptr<AggregationDescriptor>>> Descriptors() override {
    std::vector<std::shared_ptr<AggregationDescriptor>> out;
    for (const auto& row : kDumpRows) {
      out.push_back(std::make_shared<dumpDescriptor>(row.prefix, row.kind, triggerCount, triggerInterval));
    }
    return out;
  }
  std::string DirName() const override { return "thread_dumps"; }

 private:
  int triggerCount;
  std::chrono::nanoseconds triggerInterval;
};

class cpuProfileDescriptor final : public AggregationDescriptor {
 public:
  explicit cpuProfileDescriptor(std::chrono::nanoseconds d) : duration(d) {}

  zv::Status WriteToFile(const zv::Context& ctx, const std::string& dir, const std::string& bundle_id) override {
    auto logger = internal::Logger();
    auto report = [&](const zv::Error& err) {
      if (logger) logger->Errorfc(ctx, "Failed writing cpu profile for support bundle id '%s'; error: %+v", bundle_id, err);
    };
    const std::string path = internal::Join(dir, "cpu_profile.pprof");
    auto fd = internal::CreateFile(path);
    if (!fd) {
      report(fd.error());
      return zv::Ok();
    }
    auto profiler = profiling::CpuProfile::Start();
    if (!profiler) report(profiler.error());

    const bool ended = ctx.WaitFor(std::chrono::duration_cast<zv::Context::Clock::duration>(duration));

    if (profiler) {
      if (auto st = WriteProfile(*fd, (*profiler)->Stop(), path); !st) report(st.error());
    }
    ::close(*fd);
    if (ended) {
      if (auto err = ctx.Err()) return zv::Fail(*err);
    }
    return zv::Ok();
  }

 private:
  std::chrono::nanoseconds duration;
};

class cpuProfileAggregator final : public PartAggregator {
 public:
  explicit cpuProfileAggregator(std::chrono::nanoseconds d) : duration(d) {}

  zv::Result<std::vector<std::shared_ptr<AggregationDescriptor>>> Descriptors() override {
    return std::vector<std::shared_ptr<AggregationDescriptor>>{std::make_shared<cpuProfileDescriptor>(duration)};
  }
  std::string DirName() const override { return "thread_dumps"; }

 private:
  std::chrono::nanoseconds duration;
};

}  // namespace

OptFunc WithStackAndHeapDumps(int count, std::chrono::nanoseconds interval) {
  return [count, interval](std::vector<std::shared_ptr<PartAggregator>>& parts) {
    parts.push_back(std::make_shared<stackAndHeapAggregator>(count, interval));
    parts.push_back(std::make_shared<cpuProfileAggregator>(interval * count));
  };
}

}  // namespace zv::commons::supportbundle
