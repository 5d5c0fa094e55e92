// The store of accepted registrations: one YAML file per service id in the
// home's local services folder, so that the node's services are routed again
// after a restart before they register anew.
//
// Takes no lock: each file is replaced whole by an atomic rename; safe to
// call from several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "router/utils/home/home.h"
#include "router/utils/nodeinfo/nodeinfo.h"
#include "router/dao/model/localservice.h"

namespace zv::router::dao::localservices {

class Dao {
 public:
  virtual ~Dao() = default;
  // Removes the file of `service_id`; a missing file is an error.
  virtual zv::Status Delete(const zv::Context& ctx, const std::string& service_id) = 0;
  // Every stored registration of this node, in file-name order, as new
  // services. Unreadable, unparsable and other nodes' files are skipped and
  // logged; only a folder that cannot be listed fails.
  virtual zv::Result<std::vector<model::LocalServicePtr>> FindAll(const zv::Context& ctx) = 0;
  // Creates or replaces the file of the service's id (mode 0600).
  virtual zv::Status Upsert(const zv::Context& ctx, const model::LocalServicePtr& service) = 0;
};

using DaoPtr = std::shared_ptr<Dao>;

DaoPtr NewDao(utils::home::AppHomePtr home, utils::nodeinfo::HolderPtr node_info);

// The registration as the store writes it: a block mapping with sorted keys
// ("endpoints", "healthcheckendpoint", "nodeid", "serviceid").
std::string RegistrationToYaml(const model::RegisterServiceRequest& registration);
// The registration a stored file holds; unknown keys are ignored. Refuses
// what the store never writes and what would grow without bound: aliases,
// more than kMaxRegistrationBytes of text, more endpoints or paths than a
// registration needs; a file without its "nodeid" or "serviceid" (written
// last) is reported as torn.
inline constexpr std::size_t kMaxRegistrationBytes = 1 << 20;
zv::Result<model::RegisterServiceRequest> RegistrationFromYaml(const std::string& text);

}  // namespace zv::router::dao::localservices
