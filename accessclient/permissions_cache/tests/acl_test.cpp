#include "accessclient/permissions_cache/acl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace zv::accessclient::permissions_cache {
namespace {

using custom_data::DepotrixRepoType;

class QuietLogger final : public utils::logger::Logger {
 public:
  void Log(utils::logger::Level, const zv::Context&, std::string_view, zv::format::Args) override {}
};

models::Group G(std::string name, bool admin = false) {
  models::Group g;
  g.GroupName = std::move(name);
  if (admin) g.CustomData["depotrix_admin"] = "true";
  return g;
}

models::PermissionsResponse P(std::string name, std::string type, std::string custom,
                              std::map<std::string, std::vector<std::string>> users,
                              std::map<std::string, std::vector<std::string>> groups) {
  models::PermissionsResponse p;
  p.Name = std::move(name);
  p.ResourceType = std::move(type);
  p.CustomData = std::move(custom);
  p.Actions = models::Actions{std::move(users), std::move(groups)};
  return p;
}

// A directory of users, groups and permissions served by the loaders.
class AclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto user = [](std::string name, std::vector<models::Group> groups, bool admin = false) {
      models::UserResponse u;
      u.UserName = name;
      u.Groups = std::move(groups);
      if (admin) u.CustomData["depotrix_admin"] = "true";
      return u;
    };
    users_ = {{"alice", user("alice", {G("readers")})},
              {"bob", user("bob", {})},
              {"dave", user("dave", {G("deployers")})},
              {"root", user("root", {}, true)},
              {"eve", user("eve", {G("admins", true)})},
              {"carol", user("carol", {})},
              {"frank", user("frank", {})}};
    groups_ = {{"readers", G("readers")}, {"deployers", G("deployers")}, {"admins", G("admins", true)},
               {"locals", G("locals")}};
    perms_ = {
        P("libs", "REPO", R"({"repoKeys":["libs"],"includePattern":"**","excludePattern":"secret/**"})",
          {{"alice", {"r"}}, {"bob", {"r", "delete"}}}, {{"deployers", {"delete"}}, {"readers", {"r"}}}),
        P("any-local", "repo", R"({"repoKeys":["ANY LOCAL"],"includePattern":""})", {}, {{"locals", {"r"}}}),
        P("docs", "REPO", R"({"repoKeys":["docs","ANY"],"includePattern":"a/**, b/**"})", {{"carol", {"r"}}}, {}),
        P("builds", "BUILD", R"({"repoKeys":["b1"],"includePattern":"**"})", {{"carol", {"r"}}}, {}),
        P("broken", "REPO", "not json", {{"carol", {"r"}}}, {}),
        P("broken-exclude", "REPO", R"({"repoKeys":["vault"],"includePattern":"**","excludePattern":"secret/[ab"})",
          {{"frank", {"r"}}}, {}),
        P("broken-include", "REPO", R"({"repoKeys":["safe"],"includePattern":"{a,b/**","excludePattern":""})",
          {{"frank", {"r"}}}, {}),
    };
    auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
    cancel_ = cancel;
    acl_ = NewAclByLoaders(
        ctx,
        [this](const std::string& name) -> std::pair<std::optional<models::UserResponse>, bool> {
          ++user_loads_;
          if (name == "broken-user") return {std::nullopt, false};
          auto it = users_.find(name);
          if (it == users_.end()) return {std::nullopt, true};
          return {it->second, true};
        },
        [this](const zv::Context&, const std::vector<std::string>& names) -> std::optional<std::vector<models::Group>> {
          std::vector<models::Group> out;
          for (const auto& n : names) {
            if (auto it = groups_.find(n); it != groups_.end()) out.push_back(it->second);
          }
          return out;
        },
        [this](const zv::Context&, const std::vector<std::string>& us,
               const std::vector<std::string>& gs) -> std::optional<std::vector<models::PermissionsResponse>> {
          ++perm_loads_;
          std::vector<models::PermissionsResponse> out;
          for (const auto& p : perms_) {
            bool hit = false;
            for (const auto& u : us) hit = hit || p.Actions->Users.contains(u);
            for (const auto& g : gs) hit = hit || p.Actions->Groups.contains(g);
            if (hit) out.push_back(p);
          }
          return out;
        },
        nullptr, nullptr, std::chrono::nanoseconds(0), std::make_shared<QuietLogger>(), std::chrono::seconds(300));
  }
  void TearDown() override { cancel_(); }

  std::map<std::string, models::UserResponse> users_;
  std::map<std::string, models::Group> groups_;
  std::vector<models::PermissionsResponse> perms_;
  std::atomic<int> user_loads_{0}, perm_loads_{0};
  std::function<void()> cancel_;
  std::shared_ptr<Acl> acl_;
};

ResourceDetails Repo(std::string name, std::vector<std::string> paths = {},
                     DepotrixRepoType type = DepotrixRepoType::UNSET) {
  return ResourceDetails{std::move(name), ResourceType::REPO, type, std::move(paths)};
}

TEST_F(AclTest, ActionChecks) {
  struct Case {
    const char* what;
    std::string user;
    ResourceDetails res;
    std::string action;
    bool apply;
    Names extra;
    bool want;
  };
  const Case cases[] = {
      {"own entry r", "alice", Repo("libs", {"a/b.jar"}), "delete", true, {}, false},
      {"own entry delete", "bob", Repo("libs", {"a/b.jar"}), "delete", true, {}, true},
      {"group deployers", "dave", Repo("libs"), "delete", true, {}, true},
      {"vouched group", "bob", Repo("libs"), "manage_data", true, {"deployers"}, false},
      {"vouched deployers", "carol", Repo("libs"), "delete", true, {"deployers"}, true},
      {"readers cannot delete", "alice", Repo("libs"), "delete", true, {}, false},
      {"unknown extra group", "carol", Repo("libs"), "r", true, {"ghosts"}, false},
      {"own entries off", "bob", Repo("libs"), "delete", false, {}, false},
      {"own groups off", "dave", Repo("libs"), "delete", false, {}, false},
      {"admin flag kept when off", "root", Repo("anything"), "delete", false, {}, true},
      {"admin by group", "eve", Repo("x"), "r", true, {}, true},
      {"unknown user, extra group", "stranger", Repo("libs"), "r", true, {"readers"}, true},
      {"-cache of key", "bob", Repo("libs-cache"), "r", true, {}, true},
      {"double -cache", "bob", Repo("libs-cache-cache"), "r", true, {}, false},
      {"excluded path", "bob", Repo("libs", {"secret/x"}), "r", true, {}, false},
      {"included path", "bob", Repo("libs", {"secret/x", "a/b.jar"}), "r", true, {}, true},
      {"ANY LOCAL, local", "x", Repo("whatever", {}, DepotrixRepoType::LOCAL), "r", true, {"locals"}, true},
      {"ANY LOCAL, unset", "x", Repo("whatever", {}, DepotrixRepoType::UNSET), "r", true, {"locals"}, false},
      {"empty include, path", "x", Repo("whatever", {"a"}, DepotrixRepoType::LOCAL), "r", true, {"locals"}, false},
      {"ANY as second key", "carol", Repo("ANY", {"a/x"}), "r", true, {}, true},
      {"ANY as second key, other", "carol", Repo("other", {"a/x"}), "r", true, {}, false},
      {"blank after comma", "carol", Repo("docs", {"b/x"}), "r", true, {}, false},
      {"build without paths", "carol", ResourceDetails{"b1", ResourceType::BUILD, {}, {}}, "r", true, {}, false},
      {"build with path", "carol", ResourceDetails{"b1", ResourceType::BUILD, {}, {"1/x"}}, "r", true, {}, true},
      // A pattern that does not compile fails closed: its permission grants nothing.
      {"broken exclude, excluded path", "frank", Repo("vault", {"secret/a"}), "r", true, {}, false},
      {"broken exclude, other path", "frank", Repo("vault", {"pub/x"}), "r", true, {}, false},
      {"broken exclude, no path", "frank", Repo("vault"), "r", true, {}, false},
      {"broken include", "frank", Repo("safe", {"a"}), "r", true, {}, false},
  };
  const zv::Context ctx = zv::Context::Background();
  for (const auto& c : cases) {
    auto got = acl_->CanDoAction(ctx, c.user, c.res, c.action, c.apply, c.extra);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST_F(AclTest, ArgumentAndLookupErrors) {
  const zv::Context ctx = zv::Context::Background();
  struct Case {
    std::string user;
    ResourceDetails res;
    std::string error;
  };
  const Case cases[] = {
      {"", Repo("libs"), "userName cannot be empty"},
      {"bob", Repo(""), "repository cannot be empty"},
      {"bob", ResourceDetails{"x", ResourceType::DESTINATION, {}, {}}, "resource type is not valid"},
      {"broken-user", Repo("libs"), "failed to load user: broken-user"},
  };
  for (const auto& c : cases) {
    auto got = acl_->CanRead(ctx, c.user, c.res, true, {});
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  EXPECT_FALSE(acl_->GetUserInfo(ctx, "broken-user", true, {}));
  auto admin = acl_->IsAdmin(ctx, "broken-user", true, {});
  ASSERT_FALSE(admin);
}

TEST_F(AclTest, AdministratorsLoadNoPermission) {
  const zv::Context ctx = zv::Context::Background();
  auto got = acl_->CanDelete(ctx, "root", Repo("x"), true, {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(perm_loads_.load(), 0);
}

TEST_F(AclTest, ListingsAndCopies) {
  const zv::Context ctx = zv::Context::Background();
  auto actions = acl_->GetPermittedActions(ctx, "bob", false, {"readers"});
  ASSERT_TRUE(actions);
  EXPECT_EQ(*actions, (std::map<std::string, std::string>{{"r", "r"}}));

  auto all = acl_->GetPermittedReposBuildsAndReleaseBundles(ctx, "x", true, {"locals"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Repos, std::vector<std::string>{"ANY LOCAL"});
  auto for_action = acl_->GetPermittedReposBuildsAndReleaseBundleForAction(ctx, "x", "r", true, {"locals"});
  ASSERT_TRUE(for_action);
  EXPECT_TRUE(for_action->Repos.empty());  // "repo" is not "REPO" here

  auto carol = acl_->GetPermittedReposBuildsAndReleaseBundles(ctx, "carol", true, {});
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->Repos, (std::vector<std::string>{"docs", "ANY"}));
  EXPECT_EQ(carol->Builds, std::vector<std::string>{"b1"});

  auto user = acl_->GetUserInfo(ctx, "alice", true, {"deployers"});
  ASSERT_TRUE(user);
  ASSERT_EQ(user->Groups.size(), 2u);
  user->Groups[0].GroupName = "changed";
  EXPECT_EQ(acl_->GetUserInfo(ctx, "alice", true, {})->Groups[0].GroupName, "readers");
}

TEST_F(AclTest, CleanCacheLoadsAgain) {
  const zv::Context ctx = zv::Context::Background();
  ASSERT_TRUE(acl_->CanRead(ctx, "bob", Repo("libs"), true, {}));
  ASSERT_TRUE(acl_->CanRead(ctx, "bob", Repo("libs"), true, {}));
  EXPECT_EQ(user_loads_.load(), 1);
  acl_->CleanCache();
  ASSERT_TRUE(acl_->CanRead(ctx, "bob", Repo("libs"), true, {}));
  EXPECT_EQ(user_loads_.load(), 2);
}

}  // namespace
}  // namespace zv::accessclient::permissions_cache
