// The loading caches of users, groups and permissions behind the access
// control list. Each fills itself through a loader on a miss, remembers the
// names the access service does not know, and drops single entries or
// everything on request.
//
// Records the caches hand out are shared with the cache and must be treated
// as read-only. A load that raced an invalidation (a delete or clean that
// ran while the loader was out) answers what it loaded but stores nothing,
// so a dropped entry is never put back with data read before the drop. All
// operations are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accessclient/models/permissions.h"
#include "accessclient/models/users.h"
#include "accessclient/utils/logger/logger.h"
#include "platform/context/context.h"

namespace zv::accessclient::permissions_cache::caches {

// A user or none, and ok: ok false means the lookup failed (nothing is
// remembered); ok true with none means the user does not exist.
using LoadUser = std::function<std::pair<std::optional<models::UserResponse>, bool>(const std::string& user_name)>;
// The groups found by name; nullopt when the lookup failed.
using LoadGroups =
    std::function<std::optional<std::vector<models::Group>>(const zv::Context&, const std::vector<std::string>&)>;
// Every permission that names one of the users or groups; nullopt on failure.
using LoadPermissions = std::function<std::optional<std::vector<models::PermissionsResponse>>(
    const zv::Context&, const std::vector<std::string>& user_names, const std::vector<std::string>& group_names)>;

using UserPtr = std::shared_ptr<const models::UserResponse>;
using GroupPtr = std::shared_ptr<const models::Group>;
using PermissionPtr = std::shared_ptr<const models::PermissionsResponse>;

class UserLoadingCache {
 public:
  virtual ~UserLoadingCache() = default;
  // Entries stored before `stored_before` count as missing once they are
  // `max_age` old (0 lifts the bound): what was loaded while no change
  // stream was open is not trusted for long.
  virtual void LimitAge(std::chrono::nanoseconds max_age, std::chrono::steady_clock::time_point stored_before) = 0;
  virtual void CleanUserCache() = 0;
  virtual void DeleteUser(const std::string& user_name) = 0;
  // {user, true} when known; {null, true} when the access service does not
  // know the name; {null, false} for the empty name or a failed lookup.
  virtual std::pair<UserPtr, bool> User(const std::string& user_name) = 0;
};

class GroupLoadingCache {
 public:
  virtual ~GroupLoadingCache() = default;
  // Entries stored before `stored_before` count as missing once they are
  // `max_age` old (0 lifts the bound): what was loaded while no change
  // stream was open is not trusted for long.
  virtual void LimitAge(std::chrono::nanoseconds max_age, std::chrono::steady_clock::time_point stored_before) = 0;
  virtual void CleanGroupCache() = 0;
  virtual void DeleteGroup(const std::string& group_name) = 0;
  // The known groups among `names` (one load for all the missing ones), in
  // the order asked, each once. A failed load remembers nothing.
  virtual std::vector<GroupPtr> Groups(const zv::Context& ctx, const std::vector<std::string>& names) = 0;
};

class PermissionsLoadingCache {
 public:
  virtual ~PermissionsLoadingCache() = default;
  // Entries stored before `stored_before` count as missing once they are
  // `max_age` old (0 lifts the bound): what was loaded while no change
  // stream was open is not trusted for long.
  virtual void LimitAge(std::chrono::nanoseconds max_age, std::chrono::steady_clock::time_point stored_before) = 0;
  virtual void CleanPermissionCache() = 0;
  virtual void DeletePermission(const std::vector<std::string>& user_names,
                                const std::vector<std::string>& group_names) = 0;
  // The permissions of the groups (in the order of the names), then the
  // user's, each permission name once, the first kept. One load of the user
  // and all the groups when any of them is missing; a failed load answers
  // none and remembers nothing.
  virtual std::vector<PermissionPtr> Permissions(const zv::Context& ctx, const std::string& user_name,
                                                 const std::vector<std::string>& group_names) = 0;
  virtual std::vector<PermissionPtr> EffectivePermissions(const zv::Context& ctx, const std::string& user_name,
                                                          const std::vector<std::string>& group_names) = 0;
};

// `duration`: entries expire that long after they were stored; 0 never;
// negative means 300 s. A null loader is reported through the logger's
// Panicf (which ends the process) and gives no cache.
std::shared_ptr<UserLoadingCache> NewUsersLoadingCache(const zv::Context& ctx, LoadUser load,
                                                       std::chrono::nanoseconds duration,
                                                       std::shared_ptr<utils::logger::Logger> logger);
std::shared_ptr<GroupLoadingCache> NewGroupsLoadingCache(const zv::Context& ctx, LoadGroups load,
                                                         std::chrono::nanoseconds duration,
                                                         std::shared_ptr<utils::logger::Logger> logger);
std::shared_ptr<PermissionsLoadingCache> NewPermissionsLoadingCache(const zv::Context& ctx, LoadPermissions load,
                                                                    std::chrono::nanoseconds duration,
                                                                    std::shared_ptr<utils::logger::Logger> logger);

}  // namespace zv::accessclient::permissions_cache::caches
