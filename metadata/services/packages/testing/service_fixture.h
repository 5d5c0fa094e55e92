// Fixture of the package, version, path and statistics service tests: the
// storage harness with the package side over a fresh migrated database, a
// package storage that counts main-field writes and can fail the last step
// of a path deletion, a permission filter that lets through chosen pkgids
// and file names, and the services over them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/common/context/container/container.h"
#include "metadata/db/storage/packages/tests/fixture.h"
#include "metadata/services/filters/permissions_filter.h"
#include "metadata/services/packages/package_service.h"
#include "metadata/services/priority/priority_applier.h"
#include "metadata/services/versions/version_service.h"

namespace zv::metadata::services::packages::testing {

using base::db::Dialect;
namespace m = model;
using PackageStorage = db::storage::packages::PackageStorageService;
using PackageModels = db::storage::packages::PackageModels;
using WriteOutcome = db::daos::WriteOutcome;

// Lets through the packages and versions of chosen pkgids and the files of
// chosen names (all when unset), in order.
class ChosenFilter final : public filters::PermissionsFilter {
 public:
  std::optional<std::set<std::string>> pkgids;
  std::optional<std::set<std::string>> file_names;

  Result<filters::Filtered<filters::FileModel>> Files(const zv::Context&,
                                                      const std::vector<filters::FileModel>& in) override {
    return Keep(in, [this](const filters::FileModel& f) { return !file_names || file_names->contains(f->Name); });
  }
  bool IsAdmin(const zv::Context&) override { return false; }
  Result<filters::Filtered<filters::PackageModel>> Packages(const zv::Context&,
                                                            const std::vector<filters::PackageModel>& in) override {
    return Keep(in, [this](const filters::PackageModel& p) { return !pkgids || pkgids->contains(p->Pkgid); });
  }
  Result<filters::Filtered<filters::RepoRow>> Repos(const zv::Context&,
                                                    const std::vector<filters::RepoRow>& in) override {
    return Keep(in, [](const filters::RepoRow&) { return true; });
  }
  Result<filters::Filtered<filters::VersionModel>> Versions(const zv::Context&,
                                                            const std::vector<filters::VersionModel>& in) override {
    return Keep(in, [this](const filters::VersionModel& v) { return !pkgids || pkgids->contains(v->Pkgid); });
  }

 private:
  template <class T, class Pred>
  static filters::Filtered<T> Keep(const std::vector<T>& in, Pred readable) {
    filters::Filtered<T> out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (readable(in[i])) {
        out.kept.push_back(in[i]);
        out.positions.push_back(i);
      } else {
        out.dropped = true;
      }
    }
    return out;
  }
};

// The package storage, counting the main-field writes and, on demand,
// failing the deletion of packages left without versions.
class SpyPackageStorage final : public PackageStorage {
 public:
  explicit SpyPackageStorage(std::shared_ptr<PackageStorage> real) : real_(std::move(real)) {}

  std::atomic<int> main_field_writes{0};
  std::atomic<bool> fail_package_deletion{false};

  Result<std::int64_t> CountPackages(const zv::Context& ctx) override { return real_->CountPackages(ctx); }
  WriteOutcome Create(const zv::Context& ctx, m::package::Model& model) override { return real_->Create(ctx, model); }
  WriteOutcome Delete(const zv::Context& ctx, const std::string& pkgid) override { return real_->Delete(ctx, pkgid); }
  Status DeletePackagesWithoutVersions(const zv::Context& ctx, const std::vector<std::string>& pkgids) override {
    if (fail_package_deletion) return Fail(Error("injected failure"));
    return real_->DeletePackagesWithoutVersions(ctx, pkgids);
  }
  Result<PackageModels> FindByName(const zv::Context& ctx, const std::string& name,
                                   const std::vector<db::storage::packages::PackageComponent>& components,
                                   bool exact) override {
    return real_->FindByName(ctx, name, components, exact);
  }
  Result<std::shared_ptr<m::package::Model>> FindByPkgId(
      const zv::Context& ctx, const std::string& pkgid,
      const std::vector<db::storage::packages::PackageComponent>& components) override {
    return real_->FindByPkgId(ctx, pkgid, components);
  }
  Result<db::storage::packages::PackageWithId> FindByPkgIdWithSpecificVersions(
      const zv::Context& ctx, const std::string& pkgid, const std::vector<std::string>& names) override {
    return real_->FindByPkgIdWithSpecificVersions(ctx, pkgid, names);
  }
  Result<PackageModels> FindByQuery(const zv::Context& ctx, const PackageQuery& query) override {
    return real_->FindByQuery(ctx, query);
  }
  Result<PackageModels> FindByQueryWithVersionsCount(const zv::Context& ctx, const PackageQuery& query) override {
    return real_->FindByQueryWithVersionsCount(ctx, query);
  }
  Result<std::vector<model::records::MetadataPackage>> FindMetadataByQuery(const zv::Context& ctx,
                                                                       const PackageQuery& query) override {
    return real_->FindMetadataByQuery(ctx, query);
  }
  Result<db::storage::packages::LatestVersion> LatestVersionNameByPkgid(const zv::Context& ctx,
                                                                        const std::string& pkgid) override {
    return real_->LatestVersionNameByPkgid(ctx, pkgid);
  }
  Status LockByPkgid(const zv::Context& ctx, const std::string& pkgid) override {
    return real_->LockByPkgid(ctx, pkgid);
  }
  WriteOutcome Update(const zv::Context& ctx, const std::string& pkgid, m::package::Model& model,
                      const std::string& expected) override {
    return real_->Update(ctx, pkgid, model, expected);
  }
  WriteOutcome UpdateMainFields(const zv::Context& ctx, m::package::Model& model,
                                const std::string& expected) override {
    ++main_field_writes;
    return real_->UpdateMainFields(ctx, model, expected);
  }

 private:
  std::shared_ptr<PackageStorage> real_;
};

// The settings the services read; the fetch budget and count expiry of a
// test's own choosing.
inline m::Config ServiceConfig(std::int64_t max_fetches = 20,
                               std::chrono::nanoseconds count_timeout = std::chrono::minutes(5)) {
  m::Config c;
  c.PermissionFilter.MaximumCountFetches = max_fetches;
  c.Stats.PackageCountCacheTimeout = count_timeout;
  c.WriteLevelGuardedFields.PackageFieldNames = {"Licenses"};
  c.WriteLevelGuardedFields.VersionFieldNames = {"Licenses"};
  return c;
}

struct Services {
  std::unique_ptr<db::storage::testing::StorageHarness> h;
  std::unique_ptr<db::storage::packages::testing::PackageSide> side;
  std::shared_ptr<SpyPackageStorage> packages;
  std::shared_ptr<ChosenFilter> filter = std::make_shared<ChosenFilter>();
  std::unique_ptr<AppContainer> container;
  std::shared_ptr<PackageService> package_service;
  std::shared_ptr<versions::VersionService> version_service;

  // Fails the calling test (ASSERT) when the database cannot be opened.
  static std::unique_ptr<Services> Open(Dialect dialect, m::Config config = ServiceConfig(),
                                        db::storage::testing::StorageHarness::Options options = {}) {
    auto h = db::storage::testing::StorageHarness::Open(dialect, options);
    if (!h) {
      ADD_FAILURE() << h.error().Text();
      return nullptr;
    }
    auto s = std::make_unique<Services>();
    s->h = std::move(*h);
    s->side = std::make_unique<db::storage::packages::testing::PackageSide>(*s->h);
    s->packages = std::make_shared<SpyPackageStorage>(s->side->storage);
    AppContainer::Bearers b;
    b.database = s->h->recording;
    b.logger = s->h->loggers;
    b.config = std::make_shared<base::db::testing::FixedConfigBearer>(std::move(config), "");
    s->container = std::make_unique<AppContainer>(zv::Context::Background(), std::move(b));
    auto applier = services::priority::NewServicesPriorityApplier(*s->container);
    s->package_service = NewPackageService(*s->container, s->packages, s->h->versions, applier, s->filter);
    s->version_service = versions::NewVersionService(*s->container, s->h->versions, s->packages, s->filter, applier);
    return s;
  }

  Status InTransaction(const std::function<Status(const zv::Context&)>& work) { return h->InTransaction(work); }
  std::int64_t Scalar(const std::string& sql) {
    auto rows = h->db->bearer()->ExecuteQuery(h->ctx, sql, {});
    return rows && !rows->empty() ? (*rows)[0].Int(0).value().value_or(-1) : -1;
  }
  std::string Text(const std::string& sql) {
    auto rows = h->db->bearer()->ExecuteQuery(h->ctx, sql, {});
    if (!rows || rows->empty()) return "<none>";
    auto v = (*rows)[0].Text(0);
    return v && *v ? **v : "<null>";
  }
};

// A complete version (it can become the latest) with one repository link
// at "<pkgid>/<name>.jar" in `repo` and one tag named after it.
inline std::shared_ptr<m::version::Model> Version(const std::string& pkgid, const std::string& name,
                                                  std::int64_t modified = 0, const std::string& repo = "repo1",
                                                  std::int64_t downloads = 0) {
  auto v = std::make_shared<m::version::Model>();
  v->Pkgid = pkgid;
  v->Name = name;
  v->BaseModelComplete = true;
  if (modified != 0) v->Modified.unix_seconds = modified;
  auto r = std::make_shared<m::version::repo::Model>();
  r->Name = repo;
  r->Type = "local";
  r->LeadFilePath = pkgid + "/" + name + ".jar";
  r->DownloadCount = downloads;
  v->Repos = std::vector{r};
  auto t = std::make_shared<m::version::tag::Model>();
  t->Value = "tag-" + name;
  v->Tags = std::vector{t};
  return v;
}

inline std::shared_ptr<m::package::Model> Package(const std::string& pkgid,
                                                  std::vector<std::shared_ptr<m::version::Model>> versions) {
  auto p = std::make_shared<m::package::Model>();
  p->Pkgid = pkgid;
  p->Name = pkgid;
  p->PackageType = "npm";
  p->Versions = std::move(versions);
  return p;
}

}  // namespace zv::metadata::services::packages::testing
