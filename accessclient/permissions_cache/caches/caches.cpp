#include "accessclient/permissions_cache/caches/caches.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace zv::accessclient::permissions_cache::caches {

namespace {

using Clock = std::chrono::steady_clock;

// A map with optional expiry and an invalidation generation: every removal
// bumps the generation, and a store "as of" an older generation is dropped.
template <class V>
class Store {
 public:
  explicit Store(std::chrono::nanoseconds ttl) : ttl_(ttl) {}

  std::uint64_t Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }

  std::optional<V> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    const auto now = Clock::now();
    if (ttl_.count() > 0 && now >= it->second.expires) return std::nullopt;
    if (max_age_.count() > 0 && it->second.stored < bounded_before_ && now - it->second.stored >= max_age_) {
      return std::nullopt;
    }
    return it->second.value;
  }

  void LimitAge(std::chrono::nanoseconds max_age, Clock::time_point stored_before) {
    std::lock_guard lock(mu_);
    max_age_ = max_age;
    bounded_before_ = stored_before;
  }

  // Stores unless an invalidation ran since `as_of`; returns whether stored.
  bool Put(const std::string& key, V value, std::uint64_t as_of) {
    std::lock_guard lock(mu_);
    if (generation_ != as_of) return false;
    const auto now = Clock::now();
    if (ttl_.count() > 0 && now - last_sweep_ >= ttl_) {
      std::erase_if(map_, [&](const auto& kv) { return now >= kv.second.expires; });
      last_sweep_ = now;
    }
    map_.insert_or_assign(key, Entry{std::move(value), now + ttl_, now});
    return true;
  }

  void Delete(const std::string& key) {
    std::lock_guard lock(mu_);
    ++generation_;
    map_.erase(key);
  }

  void Clean() {
    std::lock_guard lock(mu_);
    ++generation_;
    map_.clear();
  }

 private:
  const std::chrono::nanoseconds ttl_;
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  Clock::time_point last_sweep_ = Clock::now();
  struct Entry {
    V value;
    Clock::time_point expires;
    Clock::time_point stored;
  };
  std::chrono::nanoseconds max_age_{0};                // guarded by mu_
  Clock::time_point bounded_before_;                   // guarded by mu_
  std::unordered_map<std::string, Entry> map_;          // guarded by mu_
};

std::chrono::nanoseconds Ttl(std::chrono::nanoseconds d) { return d.count() < 0 ? std::chrono::seconds(300) : d; }

class UserCache final : public UserLoadingCache {
 public:
  UserCache(LoadUser load, std::chrono::nanoseconds ttl) : load_(std::move(load)), store_(Ttl(ttl)) {}

  void CleanUserCache() override { store_.Clean(); }
  void DeleteUser(const std::string& name) override { store_.Delete(name); }
  void LimitAge(std::chrono::nanoseconds max_age, Clock::time_point stored_before) override {
    store_.LimitAge(max_age, stored_before);
  }

  std::pair<UserPtr, bool> User(const std::string& name) override {
    if (name.empty()) return {nullptr, false};
    if (auto hit = store_.Get(name)) return {*hit == not_found_ ? nullptr : *hit, true};
    const auto as_of = store_.Generation();
    auto [user, ok] = load_(name);
    if (!ok) return {nullptr, false};
    UserPtr value = user ? std::make_shared<const models::UserResponse>(std::move(*user)) : nullptr;
    store_.Put(name, value ? value : not_found_, as_of);
    return {value, true};
  }

 private:
  LoadUser load_;
  Store<UserPtr> store_;
  const UserPtr not_found_ = std::make_shared<const models::UserResponse>();
};

class GroupCache final : public GroupLoadingCache {
 public:
  GroupCache(LoadGroups load, std::chrono::nanoseconds ttl) : load_(std::move(load)), store_(Ttl(ttl)) {}

  void CleanGroupCache() override { store_.Clean(); }
  void DeleteGroup(const std::string& name) override { store_.Delete(name); }
  void LimitAge(std::chrono::nanoseconds max_age, Clock::time_point stored_before) override {
    store_.LimitAge(max_age, stored_before);
  }

  std::vector<GroupPtr> Groups(const zv::Context& ctx, const std::vector<std::string>& names) override {
    std::vector<GroupPtr> out;
    if (names.empty()) return out;
    std::unordered_set<std::string> seen;
    std::vector<std::string> missing;
    auto add = [&](const GroupPtr& g) {
      if (seen.insert(g->GroupName).second) out.push_back(g);
    };
    for (const auto& name : names) {
      auto hit = store_.Get(name);
      if (!hit) {
        missing.push_back(name);
      } else if (*hit != not_found_) {
        add(*hit);
      }
    }
    if (missing.empty()) return out;
    const auto as_of = store_.Generation();
    auto loaded = load_(ctx, missing);
    if (!loaded) return out;  // failed: remember nothing, ask again next time
    std::unordered_set<std::string> returned;
    for (auto& g : *loaded) {
      auto ptr = std::make_shared<const models::Group>(std::move(g));
      returned.insert(ptr->GroupName);
      store_.Put(ptr->GroupName, ptr, as_of);
      add(ptr);
    }
    for (const auto& name : missing) {
      if (!returned.contains(name)) store_.Put(name, not_found_, as_of);
    }
    return out;
  }

 private:
  LoadGroups load_;
  Store<GroupPtr> store_;
  const GroupPtr not_found_ = std::make_shared<const models::Group>();
};

using PermissionList = std::shared_ptr<const std::vector<PermissionPtr>>;

class PermissionCache final : public PermissionsLoadingCache {
 public:
  PermissionCache(LoadPermissions load, std::chrono::nanoseconds ttl)
      : load_(std::move(load)), by_user_(Ttl(ttl)), by_group_(Ttl(ttl)) {}

  void LimitAge(std::chrono::nanoseconds max_age, Clock::time_point stored_before) override {
    by_user_.LimitAge(max_age, stored_before);
    by_group_.LimitAge(max_age, stored_before);
  }

  void CleanPermissionCache() override {
    by_user_.Clean();
    by_group_.Clean();
  }

  void DeletePermission(const std::vector<std::string>& users, const std::vector<std::string>& groups) override {
    for (const auto& u : users) by_user_.Delete(u);
    for (const auto& g : groups) by_group_.Delete(g);
  }

  std::vector<PermissionPtr> Permissions(const zv::Context& ctx, const std::string& user,
                                         const std::vector<std::string>& groups) override {
    std::vector<PermissionList> parts;
    parts.reserve(groups.size() + 1);
    bool complete = true;
    for (const auto& g : groups) {
      auto hit = by_group_.Get(g);
      if (!hit) {
        complete = false;
        break;
      }
      parts.push_back(*hit);
    }
    auto user_hit = complete ? by_user_.Get(user) : std::nullopt;
    if (complete && user_hit) {
      parts.push_back(*user_hit);
      return Join(parts);
    }
    return Load(ctx, user, groups);
  }

  std::vector<PermissionPtr> EffectivePermissions(const zv::Context& ctx, const std::string& user,
                                                  const std::vector<std::string>& groups) override {
    return Permissions(ctx, user, groups);
  }

 private:
  // The access service answers every permission that names any of the
  // asked names, so the list built for each asked name is complete and
  // replaces the old one. Names that were not asked for get nothing: what
  // this answer holds for them may be only part of their permissions.
  std::vector<PermissionPtr> Load(const zv::Context& ctx, const std::string& user,
                                  const std::vector<std::string>& groups) {
    const auto user_gen = by_user_.Generation();
    const auto group_gen = by_group_.Generation();
    auto loaded = load_(ctx, {user}, groups);
    if (!loaded) return {};
    std::vector<PermissionPtr> all;
    all.reserve(loaded->size());
    for (auto& p : *loaded) all.push_back(std::make_shared<const models::PermissionsResponse>(std::move(p)));

    auto list_for = [&](const std::string& name, bool group) {
      auto list = std::make_shared<std::vector<PermissionPtr>>();
      for (const auto& p : all) {
        if (!p->Actions) continue;
        const auto& m = group ? p->Actions->Groups : p->Actions->Users;
        if (m.contains(name)) list->push_back(p);
      }
      return PermissionList(std::move(list));
    };
    std::vector<PermissionList> parts;
    {
      std::lock_guard lock(write_lock_);
      for (const auto& g : groups) {
        parts.push_back(list_for(g, true));
        by_group_.Put(g, parts.back(), group_gen);
      }
      parts.push_back(list_for(user, false));
      by_user_.Put(user, parts.back(), user_gen);
    }
    return Join(parts);
  }

  static std::vector<PermissionPtr> Join(const std::vector<PermissionList>& parts) {
    std::vector<PermissionPtr> out;
    std::unordered_set<std::string_view> names;
    for (const auto& list : parts) {
      for (const auto& p : *list) {
        if (names.insert(p->Name).second) out.push_back(p);
      }
    }
    return out;
  }

  LoadPermissions load_;
  Store<PermissionList> by_user_;
  Store<PermissionList> by_group_;
  std::mutex write_lock_;
};

}  // namespace

std::shared_ptr<UserLoadingCache> NewUsersLoadingCache(const zv::Context& ctx, LoadUser load,
                                                       std::chrono::nanoseconds duration,
                                                       std::shared_ptr<utils::logger::Logger> logger) {
  if (!load) {
    utils::logger::OrDefault(std::move(logger))
        ->Panicf(ctx, "ERROR [UserLoadingCache] Failed to init UsersLoadingCache, loadUser cannot be nil");
    return nullptr;
  }
  return std::make_shared<UserCache>(std::move(load), duration);
}

std::shared_ptr<GroupLoadingCache> NewGroupsLoadingCache(const zv::Context& ctx, LoadGroups load,
                                                         std::chrono::nanoseconds duration,
                                                         std::shared_ptr<utils::logger::Logger> logger) {
  if (!load) {
    utils::logger::OrDefault(std::move(logger))
        ->Panicf(ctx, "ERROR [GroupsLoadingCache] Failed to init GroupsLoadingCache, loadGroups cannot be nil");
    return nullptr;
  }
  return std::make_shared<GroupCache>(std::move(load), duration);
}

std::shared_ptr<PermissionsLoadingCache> NewPermissionsLoadingCache(const zv::Context& ctx, LoadPermissions load,
                                                                    std::chrono::nanoseconds duration,
                                                                    std::shared_ptr<utils::logger::Logger> logger) {
  if (!load) {
    utils::logger::OrDefault(std::move(logger))
        ->Panicf(ctx,
                 "ERROR [PermissionsLoadingCache] Failed to init PermissionsLoadingCache, loadPermissions cannot be nil");
    return nullptr;
  }
  return std::make_shared<PermissionCache>(std::move(load), duration);
}

}  // namespace zv::accessclient::permissions_cache::caches
