#include "commons/supportbundle/bundle/bundle.h"

#include <filesystem>
#include <utility>

#include "commons/utils/ziputil/ziputil.h"
#include "platform/format/format.h"

namespace zv::commons::supportbundle {
namespace {

namespace fs = std::filesystem;

Error InvalidLayout(const BundleLayout& l) {
  return Error(zv::format::Sprintf("invalid support bundle layout: bundle id %q, service id %q, node id %q",
                                   l.BundleId, l.ServiceType + "@" + l.InstanceId, l.NodeId),
               ErrorKind::kInvalidArgument);
}

}  // namespace

BundleMaker::BundleMaker(std::string leaf, BundleLog log) : leaf_(std::move(leaf)), log_(std::move(log)) {}

Result<Bundle> BundleMaker::Create(const zv::Context& ctx, const std::string& tmp_dir, const BundleLayout& layout,
                                   const BundleOptionsFunc& options) {
  std::unique_lock slot(creating_, std::try_to_lock);
  if (!slot.owns_lock()) return Fail(Error("cannot create multiple support bundles simultaneously"));
  // Every name below becomes a folder or file name.
  if (!IsValidName(layout.BundleId) || !IsValidName(layout.ServiceType) || !IsValidName(layout.InstanceId) ||
      !IsValidFileName(layout.NodeId)) {
    return Fail(InvalidLayout(layout));
  }
  auto opts = options();
  if (!opts) return Fail(opts.error());
  auto aggregator = NewAggregator(*opts);
  log_(ctx, log::Level::kInfo, "Creating support bundle");
  const std::string sid = layout.ServiceType + "@" + layout.InstanceId;
  const fs::path work = fs::path(tmp_dir) / zv::format::Sprintf("%s_%s_%s", layout.BundleId, sid, layout.NodeId);
  const fs::path zipped = work / layout.ServiceType;
  const std::string middle = layout.ServiceIdFolder ? sid : layout.InstanceId;
  const fs::path root = zipped / middle / layout.NodeId / leaf_;
  if (auto st = aggregator->AggregateInto(ctx, root.string(), layout.BundleId); !st) {
    log_(ctx, log::Level::kError, zv::format::Sprintf("Failed aggregating support bundle data: %s", st.error()));
    return Fail(st.error());
  }
  log_(ctx, log::Level::kDebug, "Zipping support bundle contents");
  const std::string archive = zv::format::Sprintf("%s.zip", work.string());
  namespace zu = utils::ziputil;
  if (auto st = zu::ZipDir(ctx, zipped.string(), {zu::WithTargetZipPath(archive), zu::WithForceWrite()}); !st) {
    log_(ctx, log::Level::kError, zv::format::Sprintf("Failed creating support bundle archive: %s", st.error()));
    return Fail(st.error());
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  if (ec) {
    log_(ctx, log::Level::kWarn,
         zv::format::Sprintf("Failed deleting support bundle from file system after creating archive: %s",
                             ec.message()));
  }
  log_(ctx, log::Level::kInfo, zv::format::Sprintf("Successfully created support bundle at: %s", archive));
  return Bundle{layout.BundleId, archive, "application/zip"};
}

void BundleMaker::DeleteArchiveQuietly(const zv::Context& ctx, const Bundle& bundle) {
  if (bundle.ArchivePath.empty()) return;
  log_(ctx, log::Level::kDebug, zv::format::Sprintf("Deleting support bundle at: %s", bundle.ArchivePath));
  std::error_code ec;
  if (!fs::remove(bundle.ArchivePath, ec) || ec) {
    log_(ctx, log::Level::kWarn,
         zv::format::Sprintf("Failed deleting support bundle '%s' after successful stream; error: %s",
                             bundle.ArchivePath, ec ? ec.message() : std::string("no such file")));
  }
}

BundleLog LogTo(std::shared_ptr<log::Logger> logger) {
  return [logger](const zv::Context& ctx, log::Level level, const std::string& line) {
    if (!logger->Enabled(level)) return;
    const zv::format::Arg args[] = {zv::format::Arg(line)};
    logger->Log(level, ctx, log::FormatText("%s"), args);
  };
}

}  // namespace zv::commons::supportbundle
