// The event service's support bundle: runtime dumps, system information, the
// effective configuration (secrets masked) and the event log files of a range
// of days, with a manifest, zipped under the service type, instance and node
// of the asking service.
//
// Safe to share between threads; one bundle is made at a time, and a second
// request while one is made fails at once.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "accessclient/models/service_id.h"
#include "commons/log/logger.h"
#include "commons/supportbundle/request/request.h"
#include "event/config/config.h"
#include "event/utils/home/home.h"
#include "event/utils/nodeinfo/nodeinfo.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::event::features::system {

struct BundleSettings {
  std::string Name;
  std::string Description;
  std::string BundleId;
  accessclient::models::ServiceId ServiceId;  // of the asking service
  std::string NodeId;                         // of the asking service
};

struct BundleArchive {
  std::string Path;  // a file of this bundle alone; the caller removes it once sent
  std::string ArchiveType = "zip";
};

class SupportBundleService {
 public:
  virtual ~SupportBundleService() = default;
  // Fails with "cannot create multiple support bundles simultaneously" while
  // another bundle is made, and with an invalid-argument error when the
  // bundle id, node id or a part of the service id is not a plain name
  // (they become folder names).
  virtual Result<BundleArchive> CreateSupportBundle(const zv::Context& ctx, const BundleSettings& settings,
                                                    const commons::supportbundle::BundleParameters& params) = 0;
};

// The creator over the home's log folder and "support_bundle" in its work
// folder, with a copy of `config`; makes `logger` the aggregator's error
// logger.
std::shared_ptr<SupportBundleService> NewService(utils::home::AppHomePtr home,
                                                 std::shared_ptr<commons::log::Logger> logger, config::Config config,
                                                 std::shared_ptr<const utils::nodeinfo::ServiceNodeInfoProvider> node);

// The configuration record as a tree under its field names in lower case,
// durations as text, secrets masked.
nlohmann::ordered_json ConfigRecordTree(const config::Config& c);

}  // namespace zv::event::features::system
