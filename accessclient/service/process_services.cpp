#include "accessclient/service/process_services.h"

#include "accessclient/service/permissions_service.h"

namespace zv::accessclient::service {

namespace process {

Registry& Services() {
  static auto* r = new Registry();  // outlives every thread that may still reach it
  return *r;
}

void ResetRootCertificate() {
  std::shared_ptr<AccessTokenService> token;
  std::function<void()> hook;
  {
    std::lock_guard lock(Services().mu);
    token = Services().token;
    hook = Services().reset_hook;
  }
  if (token) token->ResetCertificate();
  if (hook) hook();
}

void SetCertificateResetHook(std::function<void()> hook) {
  std::lock_guard lock(Services().mu);
  Services().reset_hook = std::move(hook);
}

}  // namespace process

namespace internal {

void ForgetProcessServices() {
  {
    auto& s = process::Services();
    std::lock_guard lock(s.mu);
    s.config.reset();
    s.system.reset();
    s.certificate.reset();
    s.auth.reset();
    s.user.reset();
    s.group.reset();
    s.import.reset();
    s.sso.reset();
    s.token.reset();
    s.reset_hook = nullptr;
  }
  ForgetPermissionsService();
}

}  // namespace internal

}  // namespace zv::accessclient::service
