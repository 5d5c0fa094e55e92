// BundleMaker: the making of a service's support bundle archive, shared by
// the services that answer bundle requests. It admits one bundle at a time
// (a second request is refused, never queued), checks every name that
// becomes a folder or file, aggregates the parts below
// <tmp>/<id>_<type>@<instance>_<node>/<type>/<instance>/<node>/<leaf>, zips
// the <type> folder into <tmp>/<id>_<type>@<instance>_<node>.zip and
// removes the work folder. DeleteArchiveQuietly removes the archive once it
// was streamed.
//
// Safe to share between threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "commons/supportbundle/supportbundle.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle {

struct BundleLayout {
  std::string BundleId;
  std::string ServiceType;
  std::string InstanceId;
  std::string NodeId;
  // The folder between the type and the node is the whole service id
  // (<type>@<instance>) instead of the instance id.
  bool ServiceIdFolder = false;
};

struct Bundle {
  std::string Id;
  std::string ArchivePath;
  std::string ArchiveMimeType;  // "application/zip"
};

// Writes one line of the bundle's progress at `level`.
using BundleLog = std::function<void(const zv::Context& ctx, log::Level level, const std::string& line)>;
// The aggregator options of one bundle; may fail (a date that does not parse).
using BundleOptionsFunc = std::function<Result<std::vector<OptFunc>>()>;

class BundleMaker {
 public:
  // `leaf` names the service's folder below the node ("router", "metadata").
  BundleMaker(std::string leaf, BundleLog log);

  // Fails at once with "cannot create multiple support bundles
  // simultaneously" while another bundle is made; with an invalid-argument
  // error when the bundle id, service type or instance id is not a plain
  // name (IsValidName) or the node id not a plain file name; with the error
  // of `options`, of the aggregation or of the zip otherwise.
  Result<Bundle> Create(const zv::Context& ctx, const std::string& tmp_dir, const BundleLayout& layout,
                        const BundleOptionsFunc& options);

  // Removes the archive; nothing for an empty path; failures are logged at
  // warning level only.
  void DeleteArchiveQuietly(const zv::Context& ctx, const Bundle& bundle);

 private:
  const std::string leaf_;
  const BundleLog log_;
  std::mutex creating_;  // held for the whole of one Create
};

// A BundleLog writing through `logger`.
BundleLog LogTo(std::shared_ptr<log::Logger> logger);

}  // namespace zv::commons::supportbundle
