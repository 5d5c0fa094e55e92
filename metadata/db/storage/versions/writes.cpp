// Writes of whole versions: create, update and the deletes.
#include <array>

#include "metadata/db/storage/common/components.h"
#include "metadata/db/storage/versions/internal.h"
#include "metadata/util/tasks/tasks.h"
#include "platform/format/format.h"

namespace zv::metadata::db::storage::versions::internal {
namespace {

using util::tasks::Task;
using model::records::MetadataVersion;

using common::AsOutcome;
using common::AsStep;

std::int64_t SumRepoDownloadCount(const VersionModel& m) {
  std::int64_t sum = 0;
  if (m.Repos) {
    for (const auto& r : *m.Repos) {
      if (r != nullptr) sum += r->DownloadCount;
    }
  }
  return sum;
}

template <class T>
std::vector<std::shared_ptr<T>> ListOrEmpty(const model::common::List<T>& list) {
  return list ? *list : std::vector<std::shared_ptr<T>>{};
}

}  // namespace

daos::WriteOutcome VersionStorageServiceImpl::Create(const zv::Context& ctx, VersionModel& model) {
  return CreateWithPackage(ctx, model, nullptr);
}

daos::WriteOutcome VersionStorageServiceImpl::CreateWithPackage(const zv::Context& ctx, VersionModel& model,
                                                                const MetadataPackage* package) {
  MetadataPackage found;
  if (package == nullptr) {
    auto packages = d_.packages->MetadataPackageByPkgid(ctx, std::vector<std::string>{model.Pkgid});
    if (!packages) return {false, Fail(packages.error())};
    auto it = packages->find(model.Pkgid);
    if (it == packages->end()) {
      return {false, Fail(Errorf("cannot create version, could not find package %s for version %s", model.Pkgid,
                                 model.Name))};
    }
    found = it->second;
    package = &found;
  }
  model.Size = model.CalcSize();
  MetadataVersion row = model.ToDaoModel(package->Id);
  row.Id = d_.ids->NextId();
  if (row.Ordinal == 0) {
    auto ordinal = CalcOrdinal(ctx, *package, row.Name);
    if (!ordinal) {
      return {false, Fail(Errorf("failed to create version (%v) - couldn't calculate ordinal: %w", row.Name,
                                 ordinal.error()))};
    }
    row.Ordinal = *ordinal;
  }
  if (auto st = ForwardOrdinalAfter(ctx, package->Id, row.Ordinal); !st) {
    return {false, Fail(Errorf("failed to create version (%v) - failed to update existing versions' ordinal after "
                               "'%v' for pkgid: '%v': %w",
                               row.Name, row.Ordinal, package->Id, st.error()))};
  }
  auto inserted = d_.versions->Create(ctx, std::vector<MetadataVersion>{row});
  if (!inserted.flag || !inserted.status) return inserted;

  const std::vector<Task> steps = {
      [&] {
        auto rows = model.ToQualifierDaoModel();
        for (auto& r : rows) {
          r.Id = d_.ids->NextId();
          r.VersionId = row.Id;
        }
        return AsStep(d_.qualifiers->Create(ctx, rows));
      },
      [&] {
        auto rows = model.ToUserPropertyDaoModel();
        for (auto& r : rows) {
          r.Id = d_.ids->NextId();
          r.VersionId = row.Id;
        }
        return AsStep(d_.user_properties->Create(ctx, rows));
      },
      [&] {
        auto rows = model.ToTagDaoModel();
        for (auto& r : rows) {
          r.Id = d_.ids->NextId();
          r.VersionId = row.Id;
        }
        return AsStep(d_.tags->Create(ctx, rows));
      },
      [&] { return AsStep(d_.licenses->Create(ctx, row, model.ToLicensesModel())); },
      [&]() -> Result<bool> {
        auto files = model.ToFilesModel();
        if (files.empty()) return true;
        return AsStep(d_.files->Create(ctx, row, files));
      },
      [&] {
        std::vector<model::records::MetadataVersionVulnsSummary> rows;
        if (auto summary = model.ToVersionVulnsSummaryModel()) {
          summary->VersionId = row.Id;
          rows.push_back(*summary);
        }
        return AsStep(d_.vulns_summary->Create(ctx, rows));
      },
      [&] { return AsStep(d_.repos->Create(ctx, row, model.ToRepoModel())); },
      [&] { return AsStep(d_.contributors->Create(ctx, row, model.ToContributorModel())); },
      [&] {
        model::records::MetadataVersionStats stats;
        stats.VersionId = row.Id;
        stats.DownloadCount = SumRepoDownloadCount(model);
        return AsStep(d_.stats->Create(ctx, std::vector<model::records::MetadataVersionStats>{stats}));
      },
  };
  return AsOutcome(util::tasks::RunAllSync(ctx, steps));
}

daos::WriteOutcome VersionStorageServiceImpl::Update(const zv::Context& ctx, VersionModel& model) {
  model.Size = model.CalcSize();
  MetadataVersion row = model.ToDaoModel(0);
  auto stored = findMetadataByPkgidAndName(ctx, model.Pkgid, model.Name);
  if (!stored) return {false, Fail(stored.error())};
  if (!*stored) return {false, Fail(Error("could not find version [" + model.Pkgid + " @ " + model.Name + "]"))};
  row.Id = (*stored)->Id;
  row.PackageId = (*stored)->PackageId;
  row.BaseModelComplete = model.BaseModelComplete || (*stored)->BaseModelComplete;
  if (row.Ordinal == 0) row.Ordinal = (*stored)->Ordinal;
  if (row.Ordinal != (*stored)->Ordinal) {
    if (row.Ordinal % kPatchFactor == 0) row.Ordinal += 1;
    if (auto st = ForwardOrdinalAfter(ctx, row.PackageId, row.Ordinal); !st) {
      return {false, Fail(Errorf("failed to update version (%v) - couldn't forward ordinal %d: %w", row.Name,
                                 row.Ordinal, st.error()))};
    }
  }
  auto updated = d_.versions->Update(ctx, row.Id, row);
  if (!updated.status) return {false, updated.status};
  const bool changed = updated.flag;

  const std::vector<Task> steps = {
      [&] { return AsStep(d_.qualifiers->Update(ctx, row.Id, ListOrEmpty(model.Qualifiers))); },
      [&] { return AsStep(d_.user_properties->Update(ctx, row.Id, ListOrEmpty(model.UserProperties))); },
      [&] { return AsStep(d_.tags->Update(ctx, row.Id, ListOrEmpty(model.Tags))); },
      [&] { return AsStep(d_.licenses->Update(ctx, row.Id, ListOrEmpty(model.Licenses))); },
      [&] { return AsStep(d_.files->Update(ctx, row, model.ToFilesModel())); },
      [&] {
        auto summary = model.ToVersionVulnsSummaryModel();
        if (summary) summary->VersionId = row.Id;
        return AsStep(d_.vulns_summary->Update(ctx, row, summary));
      },
      [&] { return AsStep(d_.repos->Update(ctx, row.Id, model.ToRepoModel())); },
      [&] { return AsStep(d_.contributors->Update(ctx, row.Id, ListOrEmpty(model.Contributors))); },
      [&]() -> Result<bool> {
        auto sum = SumRepoDownloadCount(model);
        if (sum == 0) return true;
        model::records::MetadataVersionStats stats;
        stats.VersionId = row.Id;
        stats.DownloadCount = sum;
        return AsStep(d_.stats->CreateOrIncrement(ctx, stats));
      },
  };
  auto run = util::tasks::RunAllSync(ctx, steps);
  if (!run) return {changed, Fail(run.error())};
  return {changed || *run, Ok()};
}

daos::WriteOutcome VersionStorageServiceImpl::Delete(const zv::Context& ctx,
                                                     const std::vector<std::int64_t>& package_ids) {
  auto rows = d_.versions->FindByPackagesIds(ctx, nullptr, package_ids);
  if (!rows) return {false, Fail(rows.error())};
  for (const auto& r : *rows) {
    auto out = deleteVersionInternal(ctx, r.Id);
    if (!out.flag || !out.status) return out;
  }
  return {true, Ok()};
}

daos::WriteOutcome VersionStorageServiceImpl::DeleteByName(const zv::Context& ctx, const std::string& pkgid,
                                                           const std::string& name) {
  auto row = findMetadataByPkgidAndName(ctx, pkgid, name);
  if (!row) return {false, Fail(row.error())};
  if (!*row) return {false, Ok()};
  return deleteVersionInternal(ctx, (*row)->Id);
}

daos::WriteOutcome VersionStorageServiceImpl::deleteVersionInternal(const zv::Context& ctx, std::int64_t id) {
  auto steps =
      common::RemoverSteps(ctx, daos_map_, id, [](VersionComponent c) { return c == VersionComponent::kVersion; });
  auto run = util::tasks::RunAllSync(ctx, steps);
  if (!run) return {false, Fail(run.error())};
  if (!*run) return {false, Ok()};
  return d_.versions->Delete(ctx, std::vector<std::int64_t>{id});
}

Result<std::vector<std::string>> VersionStorageServiceImpl::DeleteVersionsWithoutRepos(
    const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
  auto versions = findVersionsWithPathsByVersionIds(ctx, ids);
  if (!versions) return Fail(versions.error());
  std::vector<std::string> pkgids;
  for (const auto& [id, model] : *versions) {
    if (model->Repos && !model->Repos->empty()) continue;
    auto out = deleteVersionInternal(ctx, id);
    if (!out.status) return Fail(out.status.error());
    if (!out.flag) return Fail(Errorf("failed to delete version (%v) %v", model->Name, std::optional<Error>()));
    pkgids.push_back(model->Pkgid);
  }
  return pkgids;
}

}  // namespace zv::metadata::db::storage::versions::internal
