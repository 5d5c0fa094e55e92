#include "accessclient/permissions_cache/caches/caches.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::accessclient::permissions_cache::caches {
namespace {

models::PermissionsResponse Perm(std::string name, std::vector<std::string> users, std::vector<std::string> groups) {
  models::PermissionsResponse p;
  p.Name = std::move(name);
  p.ResourceType = "REPO";
  models::Actions a;
  for (auto& u : users) a.Users[u] = {"r"};
  for (auto& g : groups) a.Groups[g] = {"r"};
  p.Actions = a;
  return p;
}

std::vector<std::string> NamesOf(const std::vector<PermissionPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name);
  return out;
}

TEST(UserCacheTest, RemembersUnknownUsersButNotFailures) {
  int calls = 0;
  bool fail = true;
  auto cache = NewUsersLoadingCache(
      zv::Context::Background(),
      [&](const std::string& name) -> std::pair<std::optional<models::UserResponse>, bool> {
        ++calls;
        if (fail) return {std::nullopt, false};
        if (name == "ghost") return {std::nullopt, true};
        models::UserResponse u;
        u.UserName = name;
        return {u, true};
      },
      std::chrono::nanoseconds(0), nullptr);

  EXPECT_EQ(cache->User(""), std::make_pair(UserPtr(), false));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(cache->User("alice").second);  // failed lookup
  fail = false;
  auto [alice, found] = cache->User("alice");  // asked again
  ASSERT_TRUE(found && alice);
  EXPECT_EQ(calls, 2);
  auto [ghost, ghost_found] = cache->User("ghost");
  EXPECT_TRUE(ghost_found);
  EXPECT_EQ(ghost, nullptr);
  cache->User("ghost");
  cache->User("alice");
  EXPECT_EQ(calls, 3);
  cache->DeleteUser("alice");
  cache->User("alice");
  EXPECT_EQ(calls, 4);
}

TEST(GroupCacheTest, LoadsOnlyMissingNamesAndCachesNothingOnFailure) {
  std::vector<std::vector<std::string>> asked;
  bool fail = false;
  auto cache = NewGroupsLoadingCache(
      zv::Context::Background(),
      [&](const zv::Context&, const std::vector<std::string>& names) -> std::optional<std::vector<models::Group>> {
        asked.push_back(names);
        if (fail) return std::nullopt;
        std::vector<models::Group> out;
        for (const auto& n : names) {
          if (n == "nobody") continue;
          models::Group g;
          g.GroupName = n;
          out.push_back(g);
        }
        return out;
      },
      std::chrono::nanoseconds(0), nullptr);
  const zv::Context ctx = zv::Context::Background();

  EXPECT_EQ(cache->Groups(ctx, {"readers"}).size(), 1u);
  fail = true;
  EXPECT_EQ(cache->Groups(ctx, {"readers", "writers"}).size(), 1u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], std::vector<std::string>{"writers"});
  fail = false;
  // The failed load left writers unknown rather than marked as not existing.
  EXPECT_EQ(cache->Groups(ctx, {"readers", "writers", "nobody"}).size(), 2u);
  EXPECT_EQ(asked.back(), (std::vector<std::string>{"writers", "nobody"}));
  cache->Groups(ctx, {"nobody"});
  EXPECT_EQ(asked.size(), 3u);  // not-found is remembered
}

TEST(PermissionCacheTest, JoinsGroupsThenUserOnceAndListsOnlyAskedNames) {
  std::vector<models::PermissionsResponse> server = {
      Perm("p-readers", {}, {"readers"}),
      Perm("p-alice", {"alice", "bob"}, {}),
      Perm("p-both", {"alice"}, {"readers"}),
      Perm("p-bob-only", {"bob"}, {}),
  };
  int loads = 0;
  bool fail = false;
  auto cache = NewPermissionsLoadingCache(
      zv::Context::Background(),
      [&](const zv::Context&, const std::vector<std::string>& users,
          const std::vector<std::string>& groups) -> std::optional<std::vector<models::PermissionsResponse>> {
        ++loads;
        if (fail) return std::nullopt;
        std::vector<models::PermissionsResponse> out;
        for (const auto& p : server) {
          bool hit = false;
          for (const auto& u : users) hit = hit || p.Actions->Users.contains(u);
          for (const auto& g : groups) hit = hit || p.Actions->Groups.contains(g);
          if (hit) out.push_back(p);
        }
        return out;
      },
      std::chrono::nanoseconds(0), nullptr);
  const zv::Context ctx = zv::Context::Background();

  fail = true;
  EXPECT_TRUE(cache->Permissions(ctx, "alice", {"readers"}).empty());
  fail = false;
  EXPECT_EQ(NamesOf(cache->Permissions(ctx, "alice", {"readers"})),
            (std::vector<std::string>{"p-readers", "p-both", "p-alice"}));
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(NamesOf(cache->Permissions(ctx, "alice", {"readers"})),
            (std::vector<std::string>{"p-readers", "p-both", "p-alice"}));
  EXPECT_EQ(loads, 2);
  // bob appeared in alice's answer, but only partly: he is loaded himself.
  EXPECT_EQ(NamesOf(cache->Permissions(ctx, "bob", {})), (std::vector<std::string>{"p-alice", "p-bob-only"}));
  EXPECT_EQ(loads, 3);

  cache->DeletePermission({"alice"}, {});
  EXPECT_EQ(NamesOf(cache->Permissions(ctx, "bob", {"readers"})),
            (std::vector<std::string>{"p-readers", "p-both", "p-alice", "p-bob-only"}));
  EXPECT_EQ(loads, 3);  // readers and bob still cached
  cache->Permissions(ctx, "alice", {"readers"});
  EXPECT_EQ(loads, 4);
}

TEST(PermissionCacheTest, LoadRacingAnInvalidationStoresNothing) {
  std::shared_ptr<PermissionsLoadingCache> cache;
  int loads = 0;
  cache = NewPermissionsLoadingCache(
      zv::Context::Background(),
      [&](const zv::Context&, const std::vector<std::string>&,
          const std::vector<std::string>&) -> std::optional<std::vector<models::PermissionsResponse>> {
        if (++loads == 1) cache->DeletePermission({"alice"}, {});  // a notice arrives mid-load
        return std::vector<models::PermissionsResponse>{Perm("p", {"alice"}, {})};
      },
      std::chrono::nanoseconds(0), nullptr);
  const zv::Context ctx = zv::Context::Background();
  EXPECT_EQ(cache->Permissions(ctx, "alice", {}).size(), 1u);
  cache->Permissions(ctx, "alice", {});
  EXPECT_EQ(loads, 2);
  cache->Permissions(ctx, "alice", {});
  EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace zv::accessclient::permissions_cache::caches
