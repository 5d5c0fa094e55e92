// Writes of whole packages: create, the guarded updates and the deletes.
#include <set>

#include "metadata/db/storage/common/components.h"
#include "metadata/db/storage/packages/internal.h"
#include "metadata/util/tasks/tasks.h"
#include "platform/format/format.h"

namespace zv::metadata::db::storage::packages::internal {
namespace {

using metadata::common::queries::Operand;
using metadata::common::queries::PackageQueryPart;
using model::records::MetadataPackage;
using util::tasks::Task;

using common::AsOutcome;
using common::AsStep;

template <class T>
std::vector<std::shared_ptr<T>> ListOrEmpty(const model::common::List<T>& list) {
  return list ? *list : std::vector<std::shared_ptr<T>>{};
}

// The download counts of every repository of every version of the model.
std::int64_t sumReposDownloadCount(const PackageModel& m) {
  std::int64_t sum = 0;
  if (!m.Versions) return sum;
  for (const auto& v : *m.Versions) {
    if (v == nullptr || !v->Repos) continue;
    for (const auto& r : *v->Repos) {
      if (r != nullptr) sum += r->DownloadCount;
    }
  }
  return sum;
}

// Rows of a new package's property list: fresh ids, the package's id.
template <class Row>
std::vector<Row> ForPackage(std::vector<Row> rows, common::IdGenerator& ids, std::int64_t package_id) {
  for (auto& r : rows) {
    r.Id = ids.NextId();
    r.PackageId = package_id;
  }
  return rows;
}

std::optional<model::records::MetadataPackageVulnsSummary> SummaryRow(const PackageModel& m, std::int64_t package_id) {
  auto row = m.ToPackageVulnsSummaryModel();
  if (row) row->PackageId = package_id;
  return row;
}

std::optional<model::records::MetadataPackageDescription> DescriptionRow(const PackageModel& m, std::int64_t package_id) {
  auto row = m.ToDescriptionDaoModel();
  if (row) row->PackageId = package_id;
  return row;
}

template <class T>
std::vector<T> AsVector(const std::optional<T>& row) {
  return row ? std::vector<T>{*row} : std::vector<T>{};
}

Error RetryExpected() {
  return Error("failed to add due to unexpected latest version value in DB. retry expected", ErrorKind::kUnavailable);
}

}  // namespace

daos::WriteOutcome PackageStorageServiceImpl::Create(const zv::Context& ctx, PackageModel& model) {
  MetadataPackage row = model.ToDaoModel();
  row.Id = d_.ids->NextId();
  auto inserted = d_.packages->Create(ctx, std::vector<MetadataPackage>{row});
  if (!inserted.flag || !inserted.status) return inserted;

  auto versions = ListOrEmpty(model.Versions);
  const std::vector<Task> steps = {
      [&] { return AsStep(d_.qualifiers->Create(ctx, ForPackage(model.ToQualifierDaoModel(), *d_.ids, row.Id))); },
      [&] {
        return AsStep(d_.user_properties->Create(ctx, ForPackage(model.ToUserPropertyDaoModel(), *d_.ids, row.Id)));
      },
      [&] { return AsStep(d_.tags->Create(ctx, ForPackage(model.ToTagDaoModel(), *d_.ids, row.Id))); },
      [&] { return AsStep(d_.sources->Create(ctx, row, ListOrEmpty(model.Sources))); },
      [&] { return AsStep(d_.licenses->Create(ctx, row, ListOrEmpty(model.Licenses))); },
      [&] { return AsStep(d_.versions->Create(ctx, row, versions)); },
      [&] {
        model::records::MetadataPackageStats stats;
        stats.PackageId = row.Id;
        stats.FollowerCount = model.Stats ? model.Stats->FollowerCount : 0;
        stats.DownloadCount = sumReposDownloadCount(model);
        return AsStep(d_.stats->Create(ctx, std::vector<model::records::MetadataPackageStats>{stats}));
      },
      [&] { return AsStep(d_.vulns_summary->Create(ctx, AsVector(SummaryRow(model, row.Id)))); },
      [&] { return AsStep(d_.descriptions->Create(ctx, AsVector(DescriptionRow(model, row.Id)))); },
  };
  return AsOutcome(util::tasks::RunAllSync(ctx, steps));
}

daos::WriteOutcome PackageStorageServiceImpl::Update(const zv::Context& ctx, const std::string& pkgid,
                                                     PackageModel& model, const std::string& expected) {
  auto stored = findMetadataByPkgid(ctx, pkgid);
  if (!stored) return {false, Fail(stored.error())};
  if (!*stored) {
    return {false, Fail(Error("update package failed, could not find package with pkgid " + model.Pkgid))};
  }
  if (!model.BaseModelComplete) model.BaseModelComplete = (*stored)->BaseModelComplete;
  MetadataPackage row = model.ToDaoModel();
  row.Id = (*stored)->Id;
  auto guarded = d_.packages->UpdateByLatestVersionName(ctx, row.Id, expected, row);
  if (!guarded.status) return {false, guarded.status};
  if (!guarded.flag) return {false, Fail(RetryExpected())};

  auto versions = ListOrEmpty(model.Versions);
  const std::vector<Task> steps = {
      [&] { return AsStep(d_.qualifiers->Update(ctx, row.Id, ListOrEmpty(model.Qualifiers))); },
      [&] { return AsStep(d_.user_properties->Update(ctx, row.Id, ListOrEmpty(model.UserProperties))); },
      [&] { return AsStep(d_.tags->Update(ctx, row.Id, ListOrEmpty(model.Tags))); },
      [&] { return AsStep(d_.sources->Update(ctx, row.Id, ListOrEmpty(model.Sources))); },
      [&] { return AsStep(d_.licenses->Update(ctx, row.Id, ListOrEmpty(model.Licenses))); },
      [&] { return AsStep(d_.versions->Update(ctx, row, versions)); },
      [&]() -> Result<bool> {
        const std::int64_t sum = sumReposDownloadCount(model);
        if (sum == 0) return true;
        model::records::MetadataPackageStats stats;
        stats.PackageId = row.Id;
        stats.DownloadCount = sum;
        return AsStep(d_.stats->CreateOrIncrement(ctx, stats));
      },
      [&] { return AsStep(d_.vulns_summary->Update(ctx, row, SummaryRow(model, row.Id))); },
      [&]() -> Result<bool> {
        auto description = DescriptionRow(model, row.Id);
        if (description) return AsStep(d_.descriptions->Update(ctx, row, description));
        // An empty description removes the stored text: kept, it would
        // still win over the (now empty) trimmed text of every later read.
        auto removed = d_.descriptions->Delete(ctx, std::vector<std::int64_t>{row.Id});
        if (!removed.status) return Fail(removed.status.error());
        return true;
      },
  };
  return AsOutcome(util::tasks::RunAllSync(ctx, steps));
}

daos::WriteOutcome PackageStorageServiceImpl::UpdateMainFields(const zv::Context& ctx, PackageModel& model,
                                                               const std::string& expected) {
  auto stored = findMetadataByPkgid(ctx, model.Pkgid);
  if (!stored) return {false, Fail(stored.error())};
  if (!*stored) return {false, Fail(Error("Could not find package with pkgid " + model.Pkgid))};
  MetadataPackage kept = **stored;
  kept.LatestVersionName =
      model.LatestVersionName.empty() ? std::nullopt : std::optional<std::string>(model.LatestVersionName);
  kept.RespectsSemver = model.RespectsSemver;
  auto guarded = d_.packages->UpdateByLatestVersionName(ctx, kept.Id, expected, kept);
  if (!guarded.status) return {false, guarded.status};
  if (!guarded.flag) {
    return {false, Fail(Errorf("failed to update package's '%v' main fields from version '%v'. retry expected",
                               model.Name, model.LatestVersionName)
                            .WithKind(ErrorKind::kUnavailable))};
  }

  MetadataPackage row = model.ToDaoModel();
  row.Id = kept.Id;
  const std::vector<Task> steps = {
      [&] { return AsStep(d_.qualifiers->Update(ctx, row.Id, ListOrEmpty(model.Qualifiers))); },
      [&] { return AsStep(d_.user_properties->Update(ctx, row.Id, ListOrEmpty(model.UserProperties))); },
      [&] { return AsStep(d_.tags->Update(ctx, row.Id, ListOrEmpty(model.Tags))); },
      [&] { return AsStep(d_.licenses->Update(ctx, row.Id, ListOrEmpty(model.Licenses))); },
      [&] { return AsStep(d_.vulns_summary->Update(ctx, row, SummaryRow(model, row.Id))); },
  };
  return AsOutcome(util::tasks::RunAllSync(ctx, steps));
}

daos::WriteOutcome PackageStorageServiceImpl::Delete(const zv::Context& ctx, const std::string& pkgid) {
  auto stored = findMetadataByPkgid(ctx, pkgid);
  if (!stored) return {false, Fail(stored.error())};
  if (!*stored) return {false, Ok()};
  const std::int64_t id = (*stored)->Id;
  // The package row goes last; the version repositories delete nothing.
  auto steps = common::RemoverSteps(ctx, daos_map_, id, [](PackageComponent c) {
    return c == PackageComponent::kPackage || c == PackageComponent::kVersionRepos;
  });
  auto run = util::tasks::RunAllSync(ctx, steps);
  if (!run || !*run) return AsOutcome(run);
  return d_.packages->Delete(ctx, std::vector<std::int64_t>{id});
}

Status PackageStorageServiceImpl::DeletePackagesWithoutVersions(const zv::Context& ctx,
                                                                const std::vector<std::string>& pkgids) {
  if (pkgids.empty()) return Ok();
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const auto& p : pkgids) {
    if (seen.insert(p).second) distinct.push_back(p);
  }
  PackageModels found;
  auto st = daos::ForEachBatch<std::string>(distinct, [&](std::span<const std::string> batch) -> Status {
    PackageQuery query;
    PackageQueryPart part;
    part["$and"][PackageComponent::kPackage] = {
        {"pkgid", Operand::ListOf(std::vector<Operand>(batch.begin(), batch.end()))}};
    query.Query = std::move(part);
    query.Projection = std::vector<PackageComponent>{PackageComponent::kVersions};
    auto read = FindByQuery(ctx, query);
    if (!read) return Fail(read.error());
    found.insert(found.end(), read->begin(), read->end());
    return Ok();
  });
  if (!st) return st;
  for (const auto& p : found) {
    if (p->Versions && !p->Versions->empty()) continue;
    auto deleted = Delete(ctx, p->Pkgid);
    if (!deleted.status) return deleted.status;
    if (!deleted.flag) return Fail(Errorf("delete package (%v) failed: %v", p->Pkgid, "<nil>"));
  }
  return Ok();
}

}  // namespace zv::metadata::db::storage::packages::internal
