// The named sub-entities of packages: licenses (md_pkg_licenses to
// md_licenses by name) and information sources (md_pkg_info_sources to
// md_sources by id). See storage/subentities for what every member does;
// here are the members' differences.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metadata/db/daos/licenses/licenses_dao.h"
#include "metadata/db/daos/sources/sources_dao.h"
#include "metadata/db/storage/subentities/license_member.h"
#include "metadata/db/storage/subentities/subentity_storage.h"
#include "metadata/model/package/license/license.h"
#include "metadata/model/package/source/source.h"
#include "metadata/model/records/compounds.h"
#include "metadata/model/records/records.h"
#include "platform/format/format.h"

namespace zv::metadata::db::storage::packages {

namespace license = model::package::license;
namespace source = model::package::source;
using common::AppContainer;
using daos::WriteOutcome;
using model::records::MetadataPackage;

using PackageLicensesResult = subentities::SubEntityResult<license::Model>;
using PackageSourcesResult = subentities::SubEntityResult<source::Model>;

using LicenseStorageService =
    subentities::SubEntityStorageService<MetadataPackage, license::Model, daos::PackageSub<PackageLicensesResult>>;
using SourceStorageService =
    subentities::SubEntityStorageService<MetadataPackage, source::Model, daos::PackageSub<PackageSourcesResult>>;

namespace internal {

// Package-side link DAOs read by package ids and delete with Delete.
template <class Dao>
struct ByPackage {
  static auto FindLinks(Dao& dao, const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return dao.FindByPackageIds(ctx, ids);
  }
  static auto FindCompound(Dao& dao, const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return dao.FindCompoundByPackageIds(ctx, ids);
  }
  static WriteOutcome DeleteLinks(Dao& dao, const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return dao.Delete(ctx, ids);
  }
};

template <class LinkDaoT>
struct LicenseTraits : ByPackage<LinkDaoT>, subentities::LicenseMember<license::Model, model::records::MetadataPackageLicense> {
  using Parent = MetadataPackage;
  using Compound = model::records::CompoundLicensePackageLicense;
  using LinkDao = LinkDaoT;
  using Sub = daos::PackageSub<PackageLicensesResult>;
  static constexpr std::string_view kLogger = "packages_licenses_storage";
  static constexpr std::string_view kLabel = "license";
  static constexpr std::string_view kLinkTable = "md_pkg_licenses";

  static std::optional<std::string> EmptyNameError() {
    return "create failed. bad argument, license name cannot be empty";
  }
  static Error FindOrCreateError(const Model&, const Error& err) { return err; }
  static Error NoEntityOnCreate(const Model& m) { return Errorf("Could not find/create license %v", m.Name); }
  static Error NoEntityOnUpdate(const Model& m) { return Errorf("Could not find/create package licenses %v", m.Name); }
  static Link NewLink(const Model& m, std::int64_t id, std::int64_t parent, const Entity& e) {
    return m.ToPackageDaoModel(id, parent, e.Name);
  }
};

template <class LinkDaoT>
struct SourceTraits : ByPackage<LinkDaoT> {
  using Parent = MetadataPackage;
  using Model = source::Model;
  using Entity = model::records::MetadataSource;
  using Link = model::records::MetadataPackageInfoSource;
  using Compound = model::records::CompoundSourcesPackageInfoSources;
  using EntityDao = daos::sources::SourcesDao;
  using LinkDao = LinkDaoT;
  using Sub = daos::PackageSub<PackageSourcesResult>;
  static constexpr bool kByName = false;
  static constexpr std::string_view kLogger = "packages_sources_storage";
  static constexpr std::string_view kLabel = "source";
  static constexpr std::string_view kLinkTable = "md_pkg_info_sources";

  static std::optional<std::string> EmptyNameError() {
    return "create failed. bad argument, source name cannot be empty";
  }
  static Error FindOrCreateError(const Model&, const Error& err) { return err; }
  static Error NoEntityOnCreate(const Model& m) { return Errorf("Could not find/create source %v", m.Name); }
  static Error NoEntityOnUpdate(const Model& m) { return Errorf("Could not find/create sources %v", m.Name); }
  static std::string EntityName(const Model& m) { return m.Name; }
  static Entity NewEntity(const Model& m, std::int64_t id) { return m.ToDaoModel(id); }
  static Link NewLink(const Model& m, std::int64_t id, std::int64_t parent, const Entity& e) {
    return m.ToPackageInfoDaoModel(id, parent, e.Id);
  }
  static std::shared_ptr<Model> ToModel(const Entity& e, const Link& l) {
    auto m = std::make_shared<Model>();
    m->Name = e.Name;
    m->Url = e.Url;
    m->Modified = l.Modified;
    return m;
  }
  static std::int64_t LinkEntityId(const Link& l) { return l.SourceId; }
};

}  // namespace internal

// The constructors; the link DAO is any DAO of md_pkg_licenses or
// md_pkg_info_sources with the link DAO operations (Create, Delete,
// FindByPackageIds, FindCompoundByPackageIds, AppendClause and the Patcher
// operations).
template <class LinkDao>
std::shared_ptr<LicenseStorageService> NewLicenseStorageService(const AppContainer& container,
                                                                std::shared_ptr<common::IdGenerator> ids,
                                                                std::shared_ptr<daos::licenses::LicensesDao> licenses,
                                                                std::shared_ptr<LinkDao> links) {
  return std::make_shared<subentities::internal::SubEntityStorageImpl<internal::LicenseTraits<LinkDao>>>(
      container, std::move(ids), std::move(licenses), std::move(links));
}
template <class LinkDao>
std::shared_ptr<SourceStorageService> NewSourceStorageService(const AppContainer& container,
                                                              std::shared_ptr<common::IdGenerator> ids,
                                                              std::shared_ptr<daos::sources::SourcesDao> sources,
                                                              std::shared_ptr<LinkDao> links) {
  return std::make_shared<subentities::internal::SubEntityStorageImpl<internal::SourceTraits<LinkDao>>>(
      container, std::move(ids), std::move(sources), std::move(links));
}

}  // namespace zv::metadata::db::storage::packages
