// The named sub-entities of versions: contributors (md_ver_contributors to
// md_contributors by id), licenses (md_ver_licenses to md_licenses by name)
// and repositories (md_ver_repos to md_repos by id, each link with the
// version's lead file path there). See storage/subentities for what every
// member does; here are the members' differences.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metadata/db/daos/contributors/contributors_dao.h"
#include "metadata/db/daos/licenses/licenses_dao.h"
#include "metadata/db/daos/repos/repos_dao.h"
#include "metadata/db/storage/subentities/license_member.h"
#include "metadata/db/storage/subentities/subentity_storage.h"
#include "metadata/model/records/compounds.h"
#include "metadata/model/records/records.h"
#include "metadata/model/version/contributor/contributor.h"
#include "metadata/model/version/license/license.h"
#include "metadata/model/version/repo/repo.h"
#include "platform/format/format.h"

namespace zv::metadata::db::storage::versions {

namespace contributor = model::version::contributor;
namespace license = model::version::license;
namespace repo = model::version::repo;
using common::AppContainer;
using daos::WriteOutcome;
using model::records::MetadataVersion;

using VersionContributorsResult = subentities::SubEntityResult<contributor::Model>;
using VersionLicensesResult = subentities::SubEntityResult<license::Model>;
using VersionRepoResult = subentities::SubEntityResult<repo::Model>;

using ContributorStorageService = subentities::SubEntityStorageService<MetadataVersion, contributor::Model,
                                                                       daos::VersionSub<VersionContributorsResult>>;
using LicenseStorageService =
    subentities::SubEntityStorageService<MetadataVersion, license::Model, daos::VersionSub<VersionLicensesResult>>;
using RepoStorageService =
    subentities::SubEntityStorageService<MetadataVersion, repo::Model, daos::VersionSub<VersionRepoResult>>;

namespace internal {

// Version-side link DAOs read and delete by version ids.
template <class Dao>
struct ByVersion {
  static auto FindLinks(Dao& dao, const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return dao.FindByVersionIds(ctx, ids);
  }
  static auto FindCompound(Dao& dao, const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return dao.FindCompoundByVersionIds(ctx, ids);
  }
};

template <class LinkDaoT>
struct ContributorTraits : ByVersion<LinkDaoT> {
  using Parent = MetadataVersion;
  using Model = contributor::Model;
  using Entity = model::records::MetadataContributor;
  using Link = model::records::MetadataVersionContributor;
  using Compound = model::records::CompoundContributorVersionContributor;
  using EntityDao = daos::contributors::ContributorsDao;
  using LinkDao = LinkDaoT;
  using Sub = daos::VersionSub<VersionContributorsResult>;
  static constexpr bool kByName = false;
  static constexpr std::string_view kLogger = "versions_contributors_storage";
  static constexpr std::string_view kLabel = "contributor";
  static constexpr std::string_view kLinkTable = "md_ver_contributors";

  static std::optional<std::string> EmptyNameError() {
    return "create failed. bad argument, contributor name cannot be empty";
  }
  static Error FindOrCreateError(const Model&, const Error& err) { return err; }
  static Error NoEntityOnCreate(const Model& m) { return Errorf("Could not find/create contributor %v", m.Name); }
  static Error NoEntityOnUpdate(const Model& m) { return Errorf("Could not find/create contributor %v", m.Name); }
  static std::string EntityName(const Model& m) { return m.Name; }
  static Entity NewEntity(const Model& m, std::int64_t id) { return m.ToDaoModel(id); }
  static Link NewLink(const Model& m, std::int64_t id, std::int64_t parent, const Entity& e) {
    return m.ToVersionDaoModel(id, parent, e.Id);
  }
  static std::shared_ptr<Model> ToModel(const Entity& e, const Link&) {
    auto m = std::make_shared<Model>();
    m->Name = e.Name;
    m->Type = e.Type;
    m->Email = e.Email.value_or("");
    m->Url = e.Url.value_or("");
    return m;
  }
  static std::int64_t LinkEntityId(const Link& l) { return l.ContributorId; }
  static WriteOutcome DeleteLinks(LinkDao& dao, const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return dao.DeleteByVersionIds(ctx, ids);
  }
};

template <class LinkDaoT>
struct LicenseTraits : ByVersion<LinkDaoT>, subentities::LicenseMember<license::Model, model::records::MetadataVersionLicense> {
  using Parent = MetadataVersion;
  using Compound = model::records::CompoundLicenseVersionLicense;
  using LinkDao = LinkDaoT;
  using Sub = daos::VersionSub<VersionLicensesResult>;
  static constexpr std::string_view kLogger = "versions_licenses_storage";
  static constexpr std::string_view kLabel = "versions_licenses_storage";
  static constexpr std::string_view kLinkTable = "md_ver_licenses";

  // An empty license name is looked up and created like any other.
  static std::optional<std::string> EmptyNameError() { return std::nullopt; }
  static Error FindOrCreateError(const Model& m, const Error& err) {
    return Errorf("Could not find/create license name [%v] err [%v]", m.Name, err);
  }
  static Error NoEntityOnCreate(const Model& m) { return Errorf("Could not find/create license %v", m.Name); }
  static Error NoEntityOnUpdate(const Model& m) { return Errorf("Could not find/create version licenses %v", m.Name); }
  static Link NewLink(const Model& m, std::int64_t id, std::int64_t parent, const Entity& e) {
    return m.ToVersionDaoModel(id, parent, e.Name);
  }
  static WriteOutcome DeleteLinks(LinkDao& dao, const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return dao.Delete(ctx, ids);
  }
};

struct RepoTraits : ByVersion<daos::repos::VersionReposDao> {
  using Parent = MetadataVersion;
  using Model = repo::Model;
  using Entity = model::records::MetadataRepo;
  using Link = model::records::MetadataVersionRepo;
  using Compound = model::records::CompoundRepoVersionRepo;
  using EntityDao = daos::repos::ReposDao;
  using LinkDao = daos::repos::VersionReposDao;
  using Sub = daos::VersionSub<VersionRepoResult>;
  static constexpr bool kByName = false;
  static constexpr std::string_view kLogger = "versions_repo_storage";
  static constexpr std::string_view kLabel = "repo";
  static constexpr std::string_view kLinkTable = "md_ver_repos";

  static std::optional<std::string> EmptyNameError() {
    return "create failed. bad argument, repo name cannot be empty";
  }
  static Error FindOrCreateError(const Model&, const Error& err) { return err; }
  static Error NoEntityOnCreate(const Model& m) {
    return Errorf("Could not find/create repo %v with type %v", m.Name, m.Type);
  }
  static Error NoEntityOnUpdate(const Model& m) { return NoEntityOnCreate(m); }
  static std::string EntityName(const Model& m) { return m.Name; }
  static Entity NewEntity(const Model& m, std::int64_t id) { return m.ToDaoModel(id); }
  static Link NewLink(const Model& m, std::int64_t id, std::int64_t parent, const Entity& e) {
    return m.ToVersionDaoModel(id, parent, e.Id);
  }
  static std::shared_ptr<Model> ToModel(const Entity& e, const Link& l) {
    auto m = std::make_shared<Model>();
    m->Name = e.Name;
    m->Url = e.Url.value_or("");
    m->Type = e.Type;
    m->LeadFilePath = l.LeadFilePath.value_or("");
    return m;
  }
  static std::int64_t LinkEntityId(const Link& l) { return l.RepoId; }
  static WriteOutcome DeleteLinks(LinkDao& dao, const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return dao.DeleteByVersionIds(ctx, ids);
  }
};

}  // namespace internal

// The constructors; the link DAO of contributors and licenses is any DAO of
// md_ver_contributors or md_ver_licenses with the link DAO operations
// (Create, Delete or DeleteByVersionIds, FindByVersionIds,
// FindCompoundByVersionIds, AppendClause and the Patcher operations).
template <class LinkDao>
std::shared_ptr<ContributorStorageService> NewContributorStorageService(
    const AppContainer& container, std::shared_ptr<common::IdGenerator> ids,
    std::shared_ptr<daos::contributors::ContributorsDao> contributors, std::shared_ptr<LinkDao> links) {
  return std::make_shared<subentities::internal::SubEntityStorageImpl<internal::ContributorTraits<LinkDao>>>(
      container, std::move(ids), std::move(contributors), std::move(links));
}
template <class LinkDao>
std::shared_ptr<LicenseStorageService> NewLicenseStorageService(const AppContainer& container,
                                                                std::shared_ptr<common::IdGenerator> ids,
                                                                std::shared_ptr<daos::licenses::LicensesDao> licenses,
                                                                std::shared_ptr<LinkDao> links) {
  return std::make_shared<subentities::internal::SubEntityStorageImpl<internal::LicenseTraits<LinkDao>>>(
      container, std::move(ids), std::move(licenses), std::move(links));
}
std::shared_ptr<RepoStorageService> NewRepoStorageService(const AppContainer& container,
                                                          std::shared_ptr<common::IdGenerator> ids,
                                                          std::shared_ptr<daos::repos::ReposDao> repos,
                                                          std::shared_ptr<daos::repos::VersionReposDao> links);

}  // namespace zv::metadata::db::storage::versions
