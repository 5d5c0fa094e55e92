// Fixture of the package storage tests: the storage harness with the
// package side built over it (package DAOs, sources and licenses, the
// package-versions storages and the package storage), and package models
// with every sub-entity.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "metadata/db/daos/links/links_daos.h"
#include "metadata/db/daos/sources/sources_dao.h"
#include "metadata/db/storage/packages/package_storage.h"
#include "metadata/db/storage/testing/storage_harness.h"
#include "metadata/db/storage/versions/tests/fixture.h"

namespace zv::metadata::db::storage::packages::testing {

using base::db::Dialect;
using storage::testing::StorageHarness;
using versions::testing::FullVersion;
namespace m = model;

// The package side over a harness.
struct PackageSide {
  std::shared_ptr<daos::packages::PackageQualifiersDao> qualifiers;
  std::shared_ptr<daos::packages::PackageUserPropertiesDao> user_properties;
  std::shared_ptr<daos::packages::PackageTagsDao> tags;
  std::shared_ptr<daos::packages::PackageStatsDao> stats;
  std::shared_ptr<daos::packages::PackageVulnsSummaryDao> vulns;
  std::shared_ptr<daos::packages::PackageDescriptionsDao> descriptions;
  std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker;
  std::shared_ptr<packageversions::PackageVersionStorageService> versions;
  std::shared_ptr<packageversions::PackageReposStorageService> repos;
  std::shared_ptr<packageversions::PackageFilesStorageService> files;
  std::shared_ptr<PackageStorageService> storage;

  explicit PackageSide(StorageHarness& h) {
    const auto& c = *h.container;
    qualifiers = daos::packages::NewPackageQualifiersDao(c, h.ids);
    user_properties = daos::packages::NewPackageUserPropertiesDao(c, h.ids);
    tags = daos::packages::NewPackageTagsDao(c, h.ids);
    stats = daos::packages::NewPackageStatsDao(c);
    vulns = daos::packages::NewPackageVulnsSummaryDao(c);
    descriptions = daos::packages::NewPackageDescriptionsDao(c);
    linker = daos::packageversions::NewPackageVersionsLinker(c);
    std::shared_ptr<daos::links::PackageLicensesDao> license_links = daos::links::NewPackageLicensesDao(c);
    std::shared_ptr<daos::links::PackageInfoSourcesDao> source_links = daos::links::NewPackageInfoSourcesDao(c);
    std::shared_ptr<daos::sources::SourcesDao> sources_dao = daos::sources::NewSourcesDao(c);
    versions = packageversions::NewPackageVersionsStorageService(c, h.versions, linker);
    repos = packageversions::NewPackageReposStorageService(c, h.versions, h.repos_dao, h.version_repos_dao, linker);
    files = packageversions::NewPackageFilesStorageService(c, h.files_dao, h.files_linker, linker);
    PackageStorageDeps d;
    d.ids = h.ids;
    d.packages = h.packages;
    d.qualifiers = qualifiers;
    d.user_properties = user_properties;
    d.tags = tags;
    d.stats = stats;
    d.vulns_summary = vulns;
    d.descriptions = descriptions;
    d.sources = NewSourceStorageService(c, h.ids, sources_dao, source_links);
    d.licenses = NewLicenseStorageService(c, h.ids, h.licenses_dao, license_links);
    d.versions = versions;
    d.version_repos = repos;
    d.version_files = files;
    d.versions_dao = h.versions_dao;
    storage = NewPackageStorageService(c, std::move(d));
  }
};

inline const std::vector<PackageComponent>& AllComponents() {
  static const std::vector<PackageComponent> all = {
      PackageComponent::kQualifiers,   PackageComponent::kUserProperties, PackageComponent::kLicenses,
      PackageComponent::kTags,         PackageComponent::kStats,          PackageComponent::kVulnsSummary,
      PackageComponent::kSources,      PackageComponent::kDescription,    PackageComponent::kVersions};
  return all;
}

// A package with one or two of every sub-entity and the given versions.
inline std::shared_ptr<PackageModel> FullPackage(const std::string& pkgid, const std::vector<std::string>& versions) {
  auto p = std::make_shared<PackageModel>();
  p->Pkgid = pkgid;
  p->Name = pkgid;
  p->PackageType = "npm";
  p->Website = "https://example.test/" + pkgid;
  p->Description = "a package";
  p->Created.unix_seconds = 1600000000;
  p->Modified.unix_seconds = 1600000000;
  p->LatestVersionName = versions.empty() ? "" : versions.back();
  auto q = std::make_shared<m::package::qualifier::Model>();
  q->Name = "os";
  q->Value = "linux";
  p->Qualifiers = std::vector{q};
  auto u = std::make_shared<m::package::userproperty::Model>();
  u->Name = "team";
  u->Value = "core";
  p->UserProperties = std::vector{u};
  auto t = std::make_shared<m::package::tag::Model>();
  t->Value = "web";
  p->Tags = std::vector{t};
  auto s = std::make_shared<m::package::source::Model>();
  s->Name = "registry";
  s->Url = "https://registry.test";
  p->Sources = std::vector{s};
  auto l = std::make_shared<m::package::license::Model>();
  l->Name = "MIT";
  p->Licenses = std::vector{l};
  p->VulnsSummary = std::make_shared<m::package::vulnsummary::Model>();
  p->VulnsSummary->High = 1;
  p->VulnsSummary->Skipped = 4;
  p->Stats = std::make_shared<m::package::stat::Model>();
  p->Stats->FollowerCount = 3;
  std::vector<std::shared_ptr<m::version::Model>> vs;
  for (const auto& name : versions) vs.push_back(FullVersion(pkgid, name));
  p->Versions = vs;
  return p;
}

class PackageDbTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto h = StorageHarness::Open(GetParam());
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    h_ = std::move(*h);
    side_ = std::make_unique<PackageSide>(*h_);
    s_ = side_->storage;
  }

  // The pair of a write run in a transaction of its own; the transaction's
  // error when it fails or the commit does.
  template <class Fn>
  daos::WriteOutcome Write(Fn fn) {
    daos::WriteOutcome out;
    auto st = h_->InTransaction([&](const zv::Context& ctx) {
      out = fn(ctx);
      return out.status;
    });
    return {out.flag, st};
  }
  void MustCreate(PackageModel& p) {
    auto out = Write([&](const zv::Context& ctx) { return s_->Create(ctx, p); });
    ASSERT_TRUE(out.status.has_value()) << out.status.error().Text();
    ASSERT_TRUE(out.flag);
  }
  std::shared_ptr<PackageModel> Read(const std::string& pkgid,
                                     const std::vector<PackageComponent>& components = AllComponents()) {
    auto got = s_->FindByPkgId(h_->ctx, pkgid, components);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
    return got ? *got : nullptr;
  }
  std::int64_t Scalar(const std::string& sql) {
    auto rows = h_->db->bearer()->ExecuteQuery(h_->ctx, sql, {});
    return rows && !rows->empty() ? (*rows)[0].Int(0).value().value_or(-1) : -1;
  }

  std::unique_ptr<StorageHarness> h_;
  std::unique_ptr<PackageSide> side_;
  std::shared_ptr<PackageStorageService> s_;
};

}  // namespace zv::metadata::db::storage::packages::testing
