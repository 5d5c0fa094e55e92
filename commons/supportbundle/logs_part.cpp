#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "commons/supportbundle/internal.h"
#include "commons/supportbundle/logs_part.h"
#include "commons/supportbundle/supportbundle.h"
#include "commons/utils/osutil/osutil.h"

namespace zv::commons::supportbundle {

namespace {

TimePoint ModTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool isInRangeInclusive(TimePoint t, TimePoint start, TimePoint end) {
  return (start < t && end > t) || t == start || t == end;
}

// Log folders are shallow; deeper ones are left out rather than walked
// without end.
constexpr int kMaxDepth = 16;

zv::Status descriptorsFromDir(const std::string& dir, const std::string& rel, int depth, TimePoint start, TimePoint end,
                const FilenameFilterFunc& filter, std::vector<SelectedLog>& out) {
  auto names = utils::osutil::ReadDirNames(dir);
  if (!names) return zv::Fail(names.error());
  for (const auto& name : *names) {
    const std::string path = internal::Join(dir, name);
    const std::string rel_path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone since the listing
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxDepth) continue;
      if (auto w = descriptorsFromDir(path, rel_path, depth + 1, start, end, filter, out); !w) return w;
      continue;
    }
    // Regular files only: a link could lead to any file of the machine (the
    // master key) and a FIFO would block the bundle.
    if (!S_ISREG(st.st_mode)) continue;
    if (filter && !filter(name)) continue;
    if (!isInRangeInclusive(ModTime(st), start, end)) continue;
    out.push_back(SelectedLog{path, name, rel_path, depth, name});
  }
  return zv::Ok();
}

class logsDescriptor final : public AggregationDescriptor {
 public:
  explicit logsDescriptor(SelectedLog log) : log_(std::move(log)) {}

  zv::Status WriteToFile(const zv::Context& ctx, const std::string& dir, const std::string& bundle_id) override {
    auto fail = [&](const zv::Error& err) {
      if (auto logger = internal::Logger()) {
        logger->Errorfc(ctx, "Failed writing '%s' log for support bundle id '%s'; error: %+v", log_.base_name, bundle_id,
                        err);
      }
      return zv::Ok();
    };
    if (auto st = CopyRegularFile(log_.path, internal::Join(dir, log_.bundle_name)); !st) return fail(st.error());
    return zv::Ok();
  }

 private:
  SelectedLog log_;
};

class logsAggregator final : public PartAggregator {
 public:
  logsAggregator(std::string logs_dir, TimePoint start, TimePoint end, FilenameFilterFunc filter)
      : logsDir(std::move(logs_dir)), startTime(start), endTime(end), filenameFilter(std::move(filter)) {}

  zv::Result<std::vector<std::shared_ptr<AggregationDescriptor>>> Descriptors() override {
    auto logs = SelectLogs(logsDir, startTime, endTime, filenameFilter);
    if (!logs) return zv::Fail(logs.error());
    std::vector<std::shared_ptr<AggregationDescriptor>> out;
    for (auto& log : *logs) out.push_back(std::make_shared<logsDescriptor>(std::move(log)));
    return out;
  }
  std::string DirName() const override { return "logs"; }

 private:
  std::string logsDir;
  TimePoint startTime;
  TimePoint endTime;
  FilenameFilterFunc filenameFilter;
};

}  // namespace

zv::Result<std::vector<SelectedLog>> SelectLogs(const std::string& logs_dir, TimePoint start, TimePoint end,
                                                const FilenameFilterFunc& filter) {
  std::vector<SelectedLog> logs;
  if (auto w = descriptorsFromDir(logs_dir, "", 0, start, end, filter, logs); !w) return zv::Fail(w.error());

  // Files land under their base names. When two share one, the shallower
  // keeps it (the live log before its archived namesakes) and the other is
  // named after its path below the logs folder, so that none overwrites
  // another.
  std::set<std::string> taken;
  std::set<std::string> bases;
  for (const auto& l : logs) bases.insert(l.base_name);
  std::vector<size_t> order(logs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return logs[a].depth < logs[b].depth; });
  for (size_t i : order) {
    SelectedLog& l = logs[i];
    if (taken.insert(l.base_name).second) {
      l.bundle_name = l.base_name;
      continue;
    }
    std::string flat = l.rel_path;
    std::replace(flat.begin(), flat.end(), '/', '_');
    std::string name = flat;
    for (int n = 2; taken.count(name) != 0 || (name != l.base_name && bases.count(name) != 0); ++n) {
      name = flat + "_" + std::to_string(n);
    }
    taken.insert(name);
    l.bundle_name = name;
  }
  return logs;
}

OptFunc WithLogs(std::string logs_dir, TimePoint start, TimePoint end, FilenameFilterFunc filter) {
  return [=](std::vector<std::shared_ptr<PartAggregator>>& parts) {
    parts.push_back(std::make_shared<logsAggregator>(logs_dir, start, end, filter));
  };
}

}  // namespace zv::commons::supportbundle
