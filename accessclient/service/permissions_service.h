// The permissions service: permission targets of the access service over
// REST (create, read, replace, delete, by principal), and the one access
// control list of the process, whose caches it fills through the same API.
//
// One instance per process (NewAccessPermissionsService). Every REST call
// reads the credentials current at that moment, so after a rejoin the new
// admin token is used. Safe to share between threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/grpc_client/grpc_client.h"
#include "accessclient/models/permissions.h"
#include "accessclient/models/trace_id.h"
#include "accessclient/permissions_cache/acl.h"
#include "accessclient/utils/credentials/credentials.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::service {

class AccessPermissionsService {
 public:
  AccessPermissionsService(utils::credentials::CredentialsSource creds) : creds_(std::move(creds)) {}

  Result<models::PermissionsResponse> CreatePermission(const zv::Context& ctx, const models::PermissionsRequest& req);
  Result<models::PermissionsResponse> GetPermissionByName(const zv::Context& ctx, const std::string& name);
  Result<models::AllPermissionsResponse> GetAllPermissionByServiceId(const zv::Context& ctx,
                                                                     const std::string& service_id);
  Result<models::AllPermissionsResponse> GetPermissionsByUserNameOrGroupNames(
      const zv::Context& ctx, const std::vector<std::string>& user_names, const std::vector<std::string>& group_names);
  Status DeletePermissionByName(const zv::Context& ctx, const std::string& name);
  Result<models::PermissionsResponse> ReplacePermission(const std::string& name, const models::PermissionsRequest& req,
                                                        const zv::Context& ctx);
  // The same PUT as ReplacePermission.
  Result<models::PermissionsResponse> UpdatePermission(const std::string& name, const models::PermissionsRequest& req,
                                                       const zv::Context& ctx);

  std::shared_ptr<permissions_cache::Acl> GetAcl() const { return acl_; }

 private:
  friend std::shared_ptr<AccessPermissionsService> NewAccessPermissionsService(
      const zv::Context&, utils::credentials::CredentialsSource,
      std::shared_ptr<grpc_client::AccessGrpcClientProducer>, std::optional<models::TraceIdSupplier>,
      std::chrono::nanoseconds);

  // Sends one REST call to the permissions URL followed by `suffix`, with
  // the User-Agent and the admin token, through the process-wide caller.
  using Sender = std::function<Result<std::string>(clientbase::ClientBase& base, const std::string& url,
                                                   utils::xhttp::HTTPClient& http, const utils::xhttp::Headers& h)>;
  Result<std::string> Send(const std::string& suffix, const Sender& send) const;

  utils::credentials::CredentialsSource creds_;
  std::shared_ptr<permissions_cache::Acl> acl_;
};

// The process-wide service, made by the first call (its access control
// list subscribes to permission changes under `ctx`); later calls return it
// and ignore their arguments. `resubscribe_cycle` 0 means 300 s.
std::shared_ptr<AccessPermissionsService> NewAccessPermissionsService(
    const zv::Context& ctx, utils::credentials::CredentialsSource creds,
    std::shared_ptr<grpc_client::AccessGrpcClientProducer> producer, std::optional<models::TraceIdSupplier> supplier,
    std::chrono::nanoseconds resubscribe_cycle);

namespace internal {
// Forgets the process-wide service (tests that share one process).
void ForgetPermissionsService();
}  // namespace internal

}  // namespace zv::accessclient::service
