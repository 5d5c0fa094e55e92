// The services of the access client that exist once per process: the first
// request through any AccessClient makes each, later requests get the same
// instance. The facade (access_client.h) hands them out; this registry holds
// them, and what the process does to them as a whole (the root certificate
// reset after a rejoin) does not depend on any facade or bootstrap object
// being alive. Safe to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "accessclient/service/services.h"
#include "accessclient/service/token_service.h"

namespace zv::accessclient::service::process {

struct Registry {
  std::mutex mu;
  std::shared_ptr<ConfigServiceImpl> config;           // guarded by mu
  std::shared_ptr<AccessSystemService> system;         // guarded by mu
  std::shared_ptr<CertificateService> certificate;     // guarded by mu
  std::shared_ptr<AccessAuthService> auth;             // guarded by mu
  std::shared_ptr<AccessUserService> user;             // guarded by mu
  std::shared_ptr<AccessGroupService> group;           // guarded by mu
  std::shared_ptr<ImportService> import;               // guarded by mu
  std::shared_ptr<AccessSsoService> sso;               // guarded by mu
  std::shared_ptr<AccessTokenService> token;           // guarded by mu
  std::function<void()> reset_hook;                    // guarded by mu
};

// The registry of the process.
Registry& Services();

// The instance in `slot`, made by `make` (under the registry's lock) when
// there is none yet.
template <class T, class Make>
std::shared_ptr<T> Once(std::shared_ptr<T> Registry::*slot, Make&& make) {
  std::lock_guard lock(Services().mu);
  auto& p = Services().*slot;
  if (!p) p = make();
  return p;
}

// Drops the root key cached by the token service, when there is one (with
// none, no key is cached), then runs the hook set below. The join executor
// calls it after every rejoin.
void ResetRootCertificate();
// Runs after every ResetRootCertificate; empty for none.
void SetCertificateResetHook(std::function<void()> hook);

}  // namespace zv::accessclient::service::process

namespace zv::accessclient::service::internal {
// Forgets the once-per-process services, so that tests sharing one process
// start from a clean state.
void ForgetProcessServices();
}  // namespace zv::accessclient::service::internal
