#include "metadata/db/storage/packageversions/package_versions_storage.h"

#include <set>

#include "metadata/db/storage/common/components.h"
#include "metadata/util/tasks/tasks.h"

namespace zv::metadata::db::storage::packageversions {
namespace {

using daos::FieldCriteria;
using util::tasks::Task;
using Clause = std::pair<daos::AppendClause, std::vector<std::string>>;

using common::AsOutcome;
using common::AsStep;

class PackageVersionsStorage final : public PackageVersionStorageService {
 public:
  PackageVersionsStorage(std::shared_ptr<VersionStorageService> versions,
                         std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker)
      : versions_(std::move(versions)), linker_(std::move(linker)) {}

  Clause AppendClause(const FieldCriteria* criteria) override { return linker_->AppendClause(criteria); }

  WriteOutcome Create(const zv::Context& ctx, const MetadataPackage& package, VersionModels& versions) override {
    return ForEachVersion(ctx, package, versions,
                          [this](const zv::Context& c, VersionModel& v, const MetadataPackage& p) {
                            return versions_->CreateWithPackage(c, v, &p);
                          });
  }

  WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return versions_->Delete(ctx, ids);
  }

  void FindByPackageIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                             std::shared_ptr<daos::ResultChannel<PackageVersionsResult>> results) override {
    PackageVersionsResult result;
    auto read = versions_->FindByPackageIds(ctx, ids);
    if (read) {
      result.Versions = std::move(*read);
    } else {
      result.Err = read.error();
    }
    results->Send(ctx, std::move(result));
  }

  Result<VersionModels> FindVersionsByNamesAndPackageId(const zv::Context& ctx, std::int64_t package_id,
                                                        const std::vector<std::string>& names) override {
    return versions_->FindByNamesAndPackageId(ctx, package_id, names);
  }

  WriteOutcome Update(const zv::Context& ctx, const MetadataPackage& package, VersionModels& versions) override {
    return ForEachVersion(ctx, package, versions,
                          [this](const zv::Context& c, VersionModel& v, const MetadataPackage& p) {
                            return updateVersion(c, v, p);
                          });
  }

 private:
  using PerVersion = std::function<WriteOutcome(const zv::Context&, VersionModel&, const MetadataPackage&)>;

  WriteOutcome ForEachVersion(const zv::Context& ctx, const MetadataPackage& package, VersionModels& versions,
                              const PerVersion& fn) {
    if (versions.empty()) return {true, Ok()};
    std::vector<Task> steps;
    steps.reserve(versions.size());
    for (auto& v : versions) {
      if (v == nullptr) continue;
      v->Pkgid = package.Pkgid;
      steps.push_back([&ctx, &package, &fn, v] { return AsStep(fn(ctx, *v, package)); });
    }
    return AsOutcome(util::tasks::RunAllSync(ctx, steps));
  }

  WriteOutcome updateVersion(const zv::Context& ctx, VersionModel& version, const MetadataPackage& package) {
    auto exists = versions_->VersionExist(ctx, version.Pkgid, version.Name);
    if (!exists) return {false, Fail(exists.error())};
    if (*exists) return versions_->Update(ctx, version);
    return versions_->CreateWithPackage(ctx, version, &package);
  }

  std::shared_ptr<VersionStorageService> versions_;
  std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker_;
};

// Fields handled by any of the clauses, in the order given, each once.
std::vector<std::string> HandledOnce(std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : lists) {
    for (const auto& f : *list) {
      if (seen.insert(f).second) out.push_back(f);
    }
  }
  return out;
}

// The joins of L, V then E (the entity), E's conditions and, when asked,
// E's sort.
Clause ThroughVersions(const Clause& l, const Clause& v, const Clause& e, bool with_sort) {
  Clause out;
  out.second = HandledOnce({&e.second, &l.second, &v.second});
  auto& joins = out.first.Join;
  for (const auto* c : {&l, &v, &e}) joins.insert(joins.end(), c->first.Join.begin(), c->first.Join.end());
  out.first.Where = e.first.Where;
  if (with_sort) out.first.Sort = e.first.Sort;
  return out;
}

class PackageReposStorage final : public PackageReposStorageService {
 public:
  PackageReposStorage(std::shared_ptr<daos::repos::ReposDao> repos,
                      std::shared_ptr<daos::repos::VersionReposDao> version_repos,
                      std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker)
      : repos_(std::move(repos)), version_repos_(std::move(version_repos)), linker_(std::move(linker)) {}

  Clause AppendClause(const FieldCriteria* criteria) override {
    return ThroughVersions(linker_->AppendClause(criteria), version_repos_->AppendClause(criteria),
                           repos_->AppendClause("md_ver_repos", criteria), true);
  }

 private:
  std::shared_ptr<daos::repos::ReposDao> repos_;
  std::shared_ptr<daos::repos::VersionReposDao> version_repos_;
  std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker_;
};

class PackageFilesStorage final : public PackageFilesStorageService {
 public:
  PackageFilesStorage(std::shared_ptr<daos::files::FilesDao> files,
                      std::shared_ptr<daos::relations::VersionFilesLinker> version_files,
                      std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker)
      : files_(std::move(files)), version_files_(std::move(version_files)), linker_(std::move(linker)) {}

  Clause AppendClause(const FieldCriteria* criteria) override {
    return ThroughVersions(linker_->AppendClause(criteria), version_files_->AppendClause(criteria),
                           files_->AppendClause(criteria), false);
  }

 private:
  std::shared_ptr<daos::files::FilesDao> files_;
  std::shared_ptr<daos::relations::VersionFilesLinker> version_files_;
  std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker_;
};

}  // namespace

std::shared_ptr<PackageVersionStorageService> NewPackageVersionsStorageService(
    const AppContainer&, std::shared_ptr<VersionStorageService> versions,
    std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker) {
  return std::make_shared<PackageVersionsStorage>(std::move(versions), std::move(linker));
}

std::shared_ptr<PackageReposStorageService> NewPackageReposStorageService(
    const AppContainer&, std::shared_ptr<VersionStorageService>, std::shared_ptr<daos::repos::ReposDao> repos,
    std::shared_ptr<daos::repos::VersionReposDao> version_repos,
    std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker) {
  return std::make_shared<PackageReposStorage>(std::move(repos), std::move(version_repos), std::move(linker));
}

std::shared_ptr<PackageFilesStorageService> NewPackageFilesStorageService(
    const AppContainer&, std::shared_ptr<daos::files::FilesDao> files,
    std::shared_ptr<daos::relations::VersionFilesLinker> version_files,
    std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker) {
  return std::make_shared<PackageFilesStorage>(std::move(files), std::move(version_files), std::move(linker));
}

}  // namespace zv::metadata::db::storage::packageversions
