// The router's support bundle: its route files and stored registrations,
// runtime dumps, system information, the effective configuration files and
// the router's logs of a range of days, collected under the router's
// temporary folder and zipped. One bundle is made at a time.
//
// The BundleService is safe to share between threads; a second CreateBundle
// while one runs fails at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "accessclient/models/service_id.h"
#include "commons/supportbundle/bundle/bundle.h"
#include "commons/supportbundle/request/request.h"
#include "commons/supportbundle/supportbundle.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "router/utils/home/home.h"
#include "router/utils/configmodel/config.h"

namespace zv::router::service::support {

// What a request asks for, its defaults and its decoding are the commons
// library's.
using BundleLogsParameters = commons::supportbundle::BundleLogsParameters;
using BundleThreadDumpParameters = commons::supportbundle::BundleThreadDumpParameters;
using BundleParameters = commons::supportbundle::BundleParameters;

// The defaults of a request made at `now`: logs of the day before (local
// time) through the day of the request.
BundleParameters DefaultParameters(std::chrono::system_clock::time_point now);

// Decodes a request body {"parameters": {...}} over `params`; members left out
// keep their values. An empty or malformed body, or a member of the wrong
// type, is an error.
zv::Status DecodeBundleRequest(std::string_view body, BundleParameters& params);

struct BundleLayout {
  std::string BundleId;
  accessclient::models::ServiceId ServiceId;
  std::string NodeId;
};

using Bundle = commons::supportbundle::Bundle;

class BundleService {
 public:
  virtual ~BundleService() = default;
  // Fails with "cannot create multiple support bundles simultaneously" while
  // another bundle is made, and with an invalid-argument error when the
  // bundle id or a part of the service id is not a plain name.
  virtual zv::Result<Bundle> CreateBundle(const zv::Context& ctx, const BundleLayout& layout,
                                          const BundleParameters& params) = 0;
  // Removes the archive; failures are only logged.
  virtual void DeleteArchiveQuietly(const zv::Context& ctx, const Bundle& bundle) = 0;
};

std::shared_ptr<BundleService> NewBundleService(utils::configmodel::Config config, utils::home::AppHomePtr home);

using ConfigFileProvider = std::function<commons::supportbundle::ConfigFile()>;

// Stores the provider under `file_name`, replacing an earlier one; every
// bundle made afterwards with "configuration" holds its file.
void RegisterConfigFileProvider(const std::string& file_name, ConfigFileProvider provider);

// The router's configuration record as a tree under its field names
// (durations as Go text), nothing masked: the data of templates.
nlohmann::ordered_json ConfigRecordJson(const utils::configmodel::Config& config);

// The router's configuration record as a tree (keys lower-cased, durations
// as Go text), secrets masked, for "effective-system.yaml".
nlohmann::ordered_json ConfigRecordTree(const utils::configmodel::Config& config);

// Whether a log file of the router qualifies by name: equal to one of the
// base names of the three log paths, or beginning with one of their stems.
bool IsRouterLogFile(const utils::configmodel::Config& config, std::string_view base_name);

}  // namespace zv::router::service::support
