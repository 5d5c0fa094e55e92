// SystemService: the service-level operations of the system API: the
// database ping, the service id, and support bundles (configuration with
// secrets masked, the service's logs of a range of days, system information
// and runtime profiles, zipped under the service's temporary folder). One
// bundle is made at a time; a second request is refused, never queued.
//
// Safe to share between request tasks.
#pragma once

#include <memory>
#include <string>

#include "accessclient/models/service_id.h"
#include "commons/supportbundle/bundle/bundle.h"
#include "metadata/common/context/container/container.h"
#include "metadata/model/server/server.h"
#include "metadata/services/server/server_bearer.h"
#include "metadata/util/serviceid/serviceid.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::services::system {

using ::zv::metadata::common::context::container::AppContainer;
using Bundle = commons::supportbundle::Bundle;
using model::server::BundleParameters;

// The naming of a bundle: the id from the request path, the service id and
// node id from the request headers.
struct BundleLayout {
  std::string bundleId;
  std::shared_ptr<::zv::accessclient::models::ServiceId> serviceId;
  std::string nodeId;
};

class SystemService {
 public:
  virtual ~SystemService() = default;
  // Builds the archive <tmp>/<id>_<type>@<instance>_<node>.zip. Fails at once
  // with "cannot create multiple support bundles simultaneously" while
  // another bundle is made; with an invalid-argument error (a 400 for the
  // handler) when the bundle id, the service id's parts or the node id do
  // not match ^[A-Za-z0-9_-]+$; with the date, aggregation or zip error
  // otherwise.
  virtual Result<Bundle> CreateBundle(const zv::Context& ctx, const BundleLayout& layout,
                                      const BundleParameters& params) = 0;
  // Removes the archive of a streamed bundle; null or no path: nothing.
  virtual void DeleteArchiveQuietly(const zv::Context& ctx, const Bundle* bundle) = 0;
  // Ok when the database answers.
  virtual Status Ping(const zv::Context& ctx) = 0;
  virtual util::serviceid::ServiceId ServiceId() const = 0;
};

// Installs the logger "support_bundle" as the support-bundle facility's error
// logger and builds the service with the logger "system_service".
std::shared_ptr<SystemService> NewSystemService(const AppContainer& container,
                                                std::shared_ptr<server::ServerBearer> server_bearer);

// Whether a log file belongs to the metadata service: its name begins with
// "metadata".
bool FilterMetadataLogFiles(std::string_view file_name);

}  // namespace zv::metadata::services::system
