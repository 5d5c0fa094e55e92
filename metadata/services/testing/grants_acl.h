// An access control list of fixed grants, for the tests of what the
// permission filter lets through: read grants by user ("repo", or
// "repo:path" for one lead file path), administrators, repositories whose
// checks fail, and counters of the checks made. Every other question is
// answered "no" or empty.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "accessclient/permissions_cache/acl.h"

namespace zv::metadata::services::testing {

namespace acl = ::zv::accessclient::permissions_cache;
namespace ac_models = ::zv::accessclient::models;

class GrantsAcl final : public acl::Acl {
 public:
  Result<bool> CanRead(const zv::Context&, const std::string& user, const acl::ResourceDetails& res, bool,
                       const acl::Names&) override {
    std::lock_guard<std::mutex> g(mu);
    ++checks;
    types_seen.insert(acl::custom_data::AsString(res.RepoType));
    if (failing.count(res.Name)) return Fail(Error("permission lookup failed"));
    auto grants = this->grants.find(user);
    if (grants == this->grants.end()) return false;
    for (const auto& grant : grants->second) {
      if (grant == res.Name) return true;
      const std::string lead = res.Paths.empty() ? "" : res.Paths.front();
      if (grant == res.Name + ":" + lead) return true;
    }
    return false;
  }
  Result<bool> IsAdmin(const zv::Context&, const std::string& user, bool, const acl::Names&) override {
    std::lock_guard<std::mutex> g(mu);
    ++admin_checks;
    return admins.count(user) > 0;
  }

  Result<bool> CanDelete(const zv::Context&, const std::string&, const acl::ResourceDetails&, bool,
                         const acl::Names&) override { return false; }
  Result<bool> CanDoAction(const zv::Context&, const std::string&, const acl::ResourceDetails&, const std::string&,
                           bool, const acl::Names&) override { return false; }
  Result<bool> CanManageData(const zv::Context&, const std::string&, const acl::ResourceDetails&, bool,
                             const acl::Names&) override { return false; }
  void CleanCache() override {}
  std::vector<ac_models::PermissionsResponse> GetEffectivePermissionsInfo(const zv::Context&, const std::string&,
                                                                          bool, const acl::Names&) override {
    return {};
  }
  std::vector<ac_models::Group> GetGroupInfo(const zv::Context&, const acl::Names&) override { return {}; }
  Result<std::vector<ac_models::PermissionsResponse>> GetPermissionsInfo(const zv::Context&, const std::string&, bool,
                                                                         const acl::Names&) override {
    return std::vector<ac_models::PermissionsResponse>{};
  }
  Result<std::map<std::string, std::string>> GetPermittedActions(const zv::Context&, const std::string&, bool,
                                                                 const acl::Names&) override {
    return std::map<std::string, std::string>{};
  }
  Result<acl::PermittedResources> GetPermittedReposBuildsAndReleaseBundleForAction(const zv::Context&,
                                                                                  const std::string&,
                                                                                  const std::string&, bool,
                                                                                  const acl::Names&) override {
    return acl::PermittedResources{};
  }
  Result<acl::PermittedResources> GetPermittedReposBuildsAndReleaseBundles(const zv::Context&, const std::string&,
                                                                          bool, const acl::Names&) override {
    return acl::PermittedResources{};
  }
  std::optional<ac_models::UserResponse> GetUserInfo(const zv::Context&, const std::string&, bool,
                                                     const acl::Names&) override {
    return std::nullopt;
  }

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> grants;
  std::set<std::string> admins, failing, types_seen;
  int checks = 0, admin_checks = 0;
};

}  // namespace zv::metadata::services::testing
