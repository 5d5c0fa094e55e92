// The aggregator: runs each part's descriptors into the bundle folder.
#include <cstdio>
#include <cstdlib>

#include "commons/supportbundle/internal.h"
#include "commons/supportbundle/supportbundle.h"
#include "commons/supportbundle/task_group.h"
#include "platform/format/format.h"

namespace zv::commons::supportbundle {

namespace {

[[noreturn]] void Stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

class aggregator final : public Aggregator {
 public:
  explicit aggregator(std::vector<std::shared_ptr<PartAggregator>> parts) : partAggregators(std::move(parts)) {}

  zv::Status AggregateInto(const zv::Context& ctx, const std::string& root, const std::string& bundle_id) override {
    auto logger = internal::Logger();
    if (!logger) Stop("logger must be set before aggregation. use supportbundle.SetLogger(logger)");
    if (!IsValidName(bundle_id)) {
      return zv::Fail(zv::Error(zv::format::Sprintf("invalid support bundle id %q: only letters, digits, '_' and '-' are allowed",
                                                    bundle_id),
                                zv::ErrorKind::kInvalidArgument));
    }
    internal::TaskGroup group(ctx);  // joins its tasks on every way out
    for (const auto& part : partAggregators) {
      if (auto err = ctx.Err()) return zv::Fail(*err);
      if (auto st = AggregatePart(group, *part, root, bundle_id, *logger); !st) return st;
    }
    return group.Wait();
  }

 private:
  static zv::Status AggregatePart(internal::TaskGroup& group, PartAggregator& part, const std::string& root,
                                  const std::string& bundle_id, log::ErrorLogger& logger) {
    const std::string dir_name = part.DirName();
    auto report = [&](const zv::Error& err) {
      logger.Errorfc(group.ctx(), "failed aggregating '%s' for support bundle id '%s'; error: %+v", dir_name, bundle_id,
                     err);
    };
    if (!IsValidName(dir_name)) {
      // Never let a part's name reach outside the bundle.
      report(zv::Error(zv::format::Sprintf("invalid folder name %q: only letters, digits, '_' and '-' are allowed", dir_name),
                       zv::ErrorKind::kInvalidArgument));
      return zv::Ok();
    }
    const std::string part_dir = internal::Join(root, dir_name);
    if (auto st = internal::MakeDirs(part_dir); !st) report(st.error());

    std::vector<std::shared_ptr<AggregationDescriptor>> descriptors;
    if (auto d = part.Descriptors(); d) {
      descriptors = std::move(*d);
    } else {
      report(d.error());
    }
    for (auto& descriptor : descriptors) {
      if (auto err = group.ctx().Err()) return zv::Fail(*err);
      group.Go([ctx = group.ctx(), descriptor, part_dir, bundle_id] {
        return descriptor->WriteToFile(ctx, part_dir, bundle_id);
      });
    }
    return zv::Ok();
  }

  std::vector<std::shared_ptr<PartAggregator>> partAggregators;
};

}  // namespace


std::unique_ptr<Aggregator> NewAggregator(const std::vector<OptFunc>& options) {
  std::vector<std::shared_ptr<PartAggregator>> parts;
  for (const auto& opt : options) {
    if (opt) opt(parts);
  }
  if (parts.empty()) Stop("resulting support bundle aggregator does not include any part aggregators");
  return std::make_unique<aggregator>(std::move(parts));
}

bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool IsValidFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    if (!IsNameChar(c) && c != '.') return false;
  }
  return true;
}

}  // namespace zv::commons::supportbundle
