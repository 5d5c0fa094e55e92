// The access control list of the process: whether a user is an
// administrator, may perform an action on a repository, build or release
// bundle (at given paths), and which actions and resources the user is
// permitted. It answers from the loading caches of users, groups and
// permissions, and keeps them current by listening to the access service's
// stream of permission changes.
//
// Every user-facing operation takes the user name, whether the user's own
// permission entries and group memberships count (`user_permissions_apply`;
// the user's own administrator flag counts either way), and further group
// names the caller vouches for. What the list hands out is the caller's own
// copy. Safe to share between threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "accessclient/grpc_client/grpc_client.h"
#include "accessclient/models/permissions.h"
#include "accessclient/models/users.h"
#include "accessclient/permissions_cache/caches/caches.h"
#include "accessclient/permissions_cache/custom_data/custom_data.h"
#include "accessclient/utils/logger/logger.h"
#include "api/access/permission/permission.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::permissions_cache {

using ResourceType = ::zv::api::access::permission::ResourceType;

// The resource a check is about.
struct ResourceDetails {
  std::string Name{};  // repository key, build name or release bundle name
  ResourceType Type = ResourceType::NO_RESOURCE_TYPE;
  custom_data::DepotrixRepoType RepoType = custom_data::DepotrixRepoType::UNSET;
  std::vector<std::string> Paths{};  // paths inside the resource
};

using Names = std::vector<std::string>;

struct PermittedResources {
  std::vector<std::string> Repos{};
  std::vector<std::string> Builds{};
  std::vector<std::string> ReleaseBundles{};
};

class Acl {
 public:
  virtual ~Acl() = default;

  // "delete", "r" and "manage_data" checks.
  virtual Result<bool> CanDelete(const zv::Context& ctx, const std::string& user, const ResourceDetails& res,
                                 bool user_permissions_apply, const Names& additional_groups) = 0;
  // Fails with "userName cannot be empty", "repository cannot be empty",
  // "resource type is not valid" (types other than REPO, BUILD,
  // RELEASE_BUNDLE) or "failed to load user: <name>"; an administrator is
  // granted everything without any permission being loaded.
  virtual Result<bool> CanDoAction(const zv::Context& ctx, const std::string& user, const ResourceDetails& res,
                                   const std::string& action, bool user_permissions_apply,
                                   const Names& additional_groups) = 0;
  virtual Result<bool> CanManageData(const zv::Context& ctx, const std::string& user, const ResourceDetails& res,
                                     bool user_permissions_apply, const Names& additional_groups) = 0;
  virtual Result<bool> CanRead(const zv::Context& ctx, const std::string& user, const ResourceDetails& res,
                               bool user_permissions_apply, const Names& additional_groups) = 0;
  // Empties the user, group and permission caches.
  virtual void CleanCache() = 0;
  // The permissions of `user` and `additional_groups` as given, with no
  // user lookup.
  virtual std::vector<models::PermissionsResponse> GetEffectivePermissionsInfo(const zv::Context& ctx,
                                                                               const std::string& user,
                                                                               bool user_permissions_apply,
                                                                               const Names& additional_groups) = 0;
  virtual std::vector<models::Group> GetGroupInfo(const zv::Context& ctx, const Names& group_names) = 0;
  virtual Result<std::vector<models::PermissionsResponse>> GetPermissionsInfo(const zv::Context& ctx,
                                                                              const std::string& user,
                                                                              bool user_permissions_apply,
                                                                              const Names& additional_groups) = 0;
  // Every action the user's entry (when it applies) and the effective
  // groups' entries list; no administrator short cut.
  virtual Result<std::map<std::string, std::string>> GetPermittedActions(const zv::Context& ctx,
                                                                         const std::string& user,
                                                                         bool user_permissions_apply,
                                                                         const Names& additional_groups) = 0;
  virtual Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundleForAction(
      const zv::Context& ctx, const std::string& user, const std::string& action, bool user_permissions_apply,
      const Names& additional_groups) = 0;
  virtual Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundles(const zv::Context& ctx,
                                                                             const std::string& user,
                                                                             bool user_permissions_apply,
                                                                             const Names& additional_groups) = 0;
  // The effective user: a copy of the cached user (own groups dropped
  // unless they apply) with the additional groups appended; a user the
  // access service does not know is a bare record named `user`. nullopt
  // when the user could not be looked up.
  virtual std::optional<models::UserResponse> GetUserInfo(const zv::Context& ctx, const std::string& user,
                                                          bool user_permissions_apply,
                                                          const Names& additional_groups) = 0;
  // Fails with "failed to load user: <name>" when the user could not be
  // looked up.
  virtual Result<bool> IsAdmin(const zv::Context& ctx, const std::string& user, bool user_permissions_apply,
                               const Names& additional_groups) = 0;
};

using PermissionResourceClientProducer =
    std::function<std::unique_ptr<::zv::api::access::permission::PermissionResourceClient>(
        std::shared_ptr<grpc::Channel>)>;

// Makes the list with its three caches and starts, under `ctx`, the
// subscriber to permission changes on a thread the list owns: a notice drops
// the users and groups it names (a full invalidation empties every cache);
// a stream that ends in any way empties every cache and is reopened, at
// once when it had delivered a notice and closed or ran out its cycle, else
// after a back-off of 10 ms doubling to 3 s; `resubscribe_cycle` (0: 300 s)
// bounds the life of one stream. While no stream is live (before its first
// notice), cached entries are answered for at most 10 s. The subscriber
// stops when `ctx` ends or the list is destroyed (which waits for it).
// `duration` is the caches' time-to-live (0: none; negative: 300 s); a null
// logger means DefaultLogger.
std::shared_ptr<Acl> NewAclByLoaders(const zv::Context& ctx, caches::LoadUser load_user,
                                     caches::LoadGroups load_groups, caches::LoadPermissions load_permissions,
                                     std::shared_ptr<grpc_client::AccessGrpcClientProducer> grpc_client_producer,
                                     PermissionResourceClientProducer permission_client_producer,
                                     std::chrono::nanoseconds duration, std::shared_ptr<utils::logger::Logger> logger,
                                     std::chrono::nanoseconds resubscribe_cycle);

}  // namespace zv::accessclient::permissions_cache
