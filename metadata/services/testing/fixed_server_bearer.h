// A server bearer with a fixed identity ("zvmt@abc" on "node-1") and no
// heartbeat, for tests of what is built on top of it.
#pragma once

#include <string>

#include "metadata/services/server/server_bearer.h"

namespace zv::metadata::services::testing {

class FixedServerBearer final : public server::ServerBearer {
 public:
  Status Close() override { return Ok(); }
  std::string GetNodeSharedId() const override { return "node-1"; }
  std::int64_t GetNodeUniqueId() const override { return 3; }
  util::jobs::Time GetServerStartTime() const override { return {}; }
  util::serviceid::ServiceId GetServiceId() const override { return util::serviceid::ServiceId(1, "abc"); }
};

}  // namespace zv::metadata::services::testing
