// JoinExecutor: owner of the access client's current credentials, and of the
// join, the registration with the local router and the rejoin that follows a
// refused admin token.
#pragma once

#include <functional>
#include <memory>

#include "accessclient/utils/credentials/credentials.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::join {

using ResetRootCertificateFunc = std::function<void()>;

// Safe to share between threads; credentials are read and replaced atomically.
class JoinExecutor {
 public:
  virtual ~JoinExecutor() = default;
  // The credentials current now; never null once set.
  virtual utils::credentials::CredentialsPtr GetCredentials() const = 0;
  // Joins the platform: new credentials holding the admin token (the
  // executor's own are left as they are), or an error.
  virtual Result<utils::credentials::CredentialsPtr> JoinAndGetCredentials(const zv::Context& ctx) = 0;
  // Registers the service with the local router (within 10 s).
  virtual Status RegisterInRouter(const zv::Context& ctx) = 0;
  // Rejoins (unregister, join, register; the router calls within 10 s
  // each). One rejoin runs at a time on the executor's own thread: callers
  // during it, and during the cool-down after it, share it and get its
  // result; a caller waits at most until `ctx` ends or a bound passes.
  virtual Status RejoinAndUpdateCredentials(const zv::Context& ctx) = 0;
  // A call that carried the admin token was refused: asks the access
  // service with the admin token alone whether it still holds, and rejoins
  // only when it does not (a user's failed login is refused too). Shares
  // the rejoin as above; with `wait` false it returns at once.
  virtual Status OnAdminTokenRefused(const zv::Context& ctx, bool wait) = 0;
  virtual void SetResetCertFunc(ResetRootCertificateFunc fn) = 0;
  virtual void UpdateCredentials(utils::credentials::CredentialsPtr creds) = 0;
};

}  // namespace zv::accessclient::join
