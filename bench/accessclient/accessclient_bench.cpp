// Token verification on the cached fast path (root key and shared
// configuration cached, token not revocable: no network call), and access
// checks over a user with 200 permissions, all answered from the caches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "accessclient/permissions_cache/acl.h"
#include "accessclient/service/access_client.h"
#include "testing/standin/standin.h"

namespace {

namespace ac = zv::accessclient;
using nlohmann::ordered_json;

struct VerifyFixture {
  std::unique_ptr<zv::testing::standin::Standin> standin;
  std::shared_ptr<ac::service::AccessClient> client;
  std::shared_ptr<ac::service::AccessTokenService> tokens;
  std::string token;

  VerifyFixture() {
    zv::testing::standin::Options opts;
    opts.admin_password = "pw";
    auto s = zv::testing::standin::Standin::Start(opts);
    if (!s) std::abort();
    standin = std::move(*s);
    auto admin = standin->IssueAdminToken("zvmt@bench");
    client = ac::service::NewAccessClientImpl(
        ac::utils::credentials::NewCredentialsService(standin->RepositoryUrl(), standin->AccessUrl(), *admin),
        ac::models::DefaultTraceIdSupplier());
    tokens = client->GetTokenService();
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    token = *standin->IssueToken({{"sub", "zvac@1/users/alice"},
                                  {"scp", "applied-permissions/user"},
                                  {"aud", "zvmt@bench"},
                                  {"iat", now},
                                  {"exp", now + 1800},
                                  {"jti", "bench"}});
    auto r = tokens->VerifyToken(zv::Context::Background(), token, {"zvmt", "bench"});
    if (!r || r->IsInvalid()) std::abort();
  }
};

VerifyFixture& Verify() {
  static auto* f = new VerifyFixture();
  return *f;
}

void BM_VerifyTokenCached(benchmark::State& state) {
  auto& f = Verify();
  const ac::models::ServiceId me{"zvmt", "bench"};
  for (auto _ : state) {
    auto r = f.tokens->VerifyToken(zv::Context::Background(), f.token, me);
    if (!r || r->IsInvalid()) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyTokenCached)->Threads(1)->Threads(16)->UseRealTime();

std::shared_ptr<ac::permissions_cache::Acl> MakeAcl() {
  auto load_user = [](const std::string& name) -> std::pair<std::optional<ac::models::UserResponse>, bool> {
    ac::models::UserResponse u;
    u.UserName = name;
    for (int g = 0; g < 5; ++g) {
      ac::models::Group grp;
      grp.GroupName = "group-" + std::to_string(g);
      u.Groups.push_back(grp);
    }
    return {u, true};
  };
  auto load_groups = [](const zv::Context&, const std::vector<std::string>& names)
      -> std::optional<std::vector<ac::models::Group>> {
    std::vector<ac::models::Group> out;
    for (const auto& n : names) {
      ac::models::Group g;
      g.GroupName = n;
      out.push_back(g);
    }
    return out;
  };
  // 200 permissions of the user's groups; none grants the checked
  // repository, so every check walks all of them.
  auto load_permissions = [](const zv::Context&, const std::vector<std::string>&,
                             const std::vector<std::string>&) -> std::optional<std::vector<ac::models::PermissionsResponse>> {
    std::vector<ac::models::PermissionsResponse> out;
    for (int i = 0; i < 200; ++i) {
      ac::models::PermissionsResponse p;
      p.Name = "perm-" + std::to_string(i);
      p.ResourceType = "REPO";
      p.CustomData = R"({"repoKeys":["repo-)" + std::to_string(i) +
                     R"(","other"],"includePattern":"libs/**,docs/*.md","excludePattern":"**/secret/**"})";
      p.Actions = ac::models::Actions{{}, {{"group-" + std::to_string(i % 5), {"r", "w"}}}};
      out.push_back(p);
    }
    return out;
  };
  return ac::permissions_cache::NewAclByLoaders(zv::Context::Background(), load_user, load_groups, load_permissions,
                                                nullptr, nullptr, std::chrono::nanoseconds(0), nullptr,
                                                std::chrono::seconds(300));
}

void BM_CanRead200Permissions(benchmark::State& state) {
  static auto acl = MakeAcl();
  const ac::permissions_cache::ResourceDetails res{"nowhere", ac::permissions_cache::ResourceType::REPO, {},
                                                   {"libs/a/b.jar"}};
  const ac::permissions_cache::ResourceDetails hit{"repo-199", ac::permissions_cache::ResourceType::REPO, {},
                                                   {"libs/a/b.jar"}};
  const auto& target = state.range(0) ? hit : res;
  for (auto _ : state) {
    auto r = acl->CanRead(zv::Context::Background(), "alice", target, true, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CanRead200Permissions)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
