// The join executor of a service that joins through its local router.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "accessclient/join/join_executor.h"
#include "accessclient/models/system.h"
#include "accessclient/router/router.h"
#include "accessclient/utils/logger/logger.h"

namespace zv::accessclient::join {

struct JoinSettings {
  std::string join_key;  // hexadecimal
  router::registry::RegisterServiceRequest service_info;
  std::optional<models::ServiceVersion> server_version;
  std::shared_ptr<router::RouterService> router_service;
  std::shared_ptr<utils::logger::BootstrapLogger> logger;  // may be null
  // Refusals during a rejoin and this long after it share that rejoin.
  std::chrono::milliseconds rejoin_cooldown{5000};
};

// A joining executor holding `creds` (without admin token yet).
std::shared_ptr<JoinExecutor> NewJoinExecutor(utils::credentials::CredentialsPtr creds, JoinSettings settings);

// An executor that only holds credentials (a client made directly): it
// cannot rejoin, and a refusal reports the 401 to the caller only.
std::shared_ptr<JoinExecutor> NewEmptyJoinExecutor();

}  // namespace zv::accessclient::join
