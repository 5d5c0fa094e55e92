// Reads of whole versions: the selection of rows by a query or a find, then
// one read per requested component for all selected versions.
#include <array>

#include "metadata/base/db/context_keys.h"
#include "metadata/base/db/tx.h"
#include "metadata/db/storage/common/clause_query.h"
#include "metadata/db/storage/common/components.h"
#include "metadata/db/storage/common/fan_out.h"
#include "metadata/db/storage/versions/internal.h"
#include "metadata/util/collections/collections.h"
#include "metadata/util/tasks/tasks.h"
#include "platform/format/format.h"

namespace zv::metadata::db::storage::versions::internal {
namespace {

using metadata::common::queries::FieldCriteria;
using metadata::common::queries::Operand;
using model::records::MetadataVersion;

using common::FindEntry;
using common::FindList;

std::shared_ptr<VersionModel> Combine(const MetadataVersion& row, const std::string& pkgid, const Components& c) {
  return model::version::FromDaoModel(
      row, pkgid, FindEntry(c.qualifiers, row.Id), FindEntry(c.user_properties, row.Id), FindEntry(c.tags, row.Id),
      FindEntry(c.stats, row.Id), FindList(c.licenses, row.Id), FindList(c.files, row.Id), FindEntry(c.vulns, row.Id),
      FindList(c.repos, row.Id), FindList(c.contributors, row.Id));
}

VersionQueryPart CombineQueryAndSort(const std::optional<VersionQueryPart>& criteria, const QuerySort& sort) {
  return common::CombineQueryAndSort(criteria, sort, VersionComponent::kVersion, [](const std::string& name) {
    return metadata::common::queries::ToVersionComponent(name);
  });
}

}  // namespace

const std::vector<VersionComponent>& FullProjection() {
  static const std::vector<VersionComponent> full = {
      VersionComponent::kQualifiers, VersionComponent::kUserProperties, VersionComponent::kTags,
      VersionComponent::kStats,      VersionComponent::kLicenses,       VersionComponent::kFiles,
      VersionComponent::kRepos,      VersionComponent::kVulnsSummary,   VersionComponent::kContributors};
  return full;
}

Result<std::vector<MetadataVersion>> VersionStorageServiceImpl::findMetadataVersionByQuery(const zv::Context& ctx,
                                                                                          const VersionQuery& query) {
  daos::ConcatenatedClause clause;
  auto criteria = CombineQueryAndSort(query.Query, query.Sort);
  for (const auto& [op, components] : criteria) {
    for (const auto& [component, fields] : components) {
      auto it = daos_map_.find(component);
      if (it == daos_map_.end()) {
        return Fail(Error("component with id " + std::to_string(static_cast<int>(component)) + " doesn't exist"));
      }
      auto [part, used] = it->second->AppendClause(&fields);
      if (used.size() != fields.size()) return Fail(daos::NewInvalidClauseError("invalid field requested"));
      daos::ConcatAppendClause(clause, part, op);
    }
  }
  auto q = common::ToDbQuery(clause);
  q.Distinct = query.Distinct;
  q.Limit = query.Limit;
  q.Offset = query.Offset;
  return d_.versions->FindByQuery(ctx, q);
}

Result<std::optional<MetadataVersion>> VersionStorageServiceImpl::findMetadataByPkgidAndName(
    const zv::Context& ctx, const std::string& pkgid, const std::string& name) {
  VersionQuery query;
  VersionQueryPart part;
  part["$and"][VersionComponent::kPackage] = {{"pkgid", Operand(pkgid)}};
  part["$and"][VersionComponent::kVersion] = {{"name", Operand(name)}};
  query.Query = std::move(part);
  auto rows = findMetadataVersionByQuery(ctx, query);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<MetadataVersion>();
  if (rows->size() > 1) {
    return Fail(Error("cata inconsistency: found more than one version with pkgid " + pkgid + " and name " + name));
  }
  return std::optional<MetadataVersion>(rows->front());
}

Result<bool> VersionStorageServiceImpl::VersionExist(const zv::Context& ctx, const std::string& pkgid,
                                                     const std::string& name) {
  auto row = findMetadataByPkgidAndName(ctx, pkgid, name);
  if (!row) return Fail(row.error());
  return row->has_value();
}

void VersionStorageServiceImpl::PkgidByIdAsync(const zv::Context& ctx,
                                               std::shared_ptr<daos::ResultChannel<PackageIdResult>> results,
                                               const std::vector<std::int64_t>& package_ids) {
  PackageIdResult result;
  auto read = d_.packages->PkgidById(ctx, package_ids);
  if (read) {
    result.PackageIdsToPkgids = std::move(*read);
  } else {
    result.Err = read.error();
  }
  results->Send(ctx, std::move(result));
}

Result<QueryResult> VersionStorageServiceImpl::findByVersions(const zv::Context& ctx,
                                                              const std::vector<MetadataVersion>& rows,
                                                              const std::vector<VersionComponent>& components) {
  QueryResult out;
  if (rows.empty()) return out;
  // Only reads that really run side by side leave the caller's transaction:
  // a write holding the last connection slot would wait for a second one
  // that only its own end gives back.
  const bool parallel = database_->GetFeatures().ParallelSelectEnabled(ctx);
  auto rctx = parallel ? base::db::ReductTransactionIfNotSupported(ctx, database_->DbType()) : ctx;

  std::vector<std::int64_t> ids, package_ids;
  for (const auto& r : rows) {
    ids.push_back(r.Id);
    package_ids.push_back(r.PackageId);
  }
  auto pkgid_queue = std::make_shared<daos::ResultChannel<PackageIdResult>>();
  std::optional<common::ComponentReads<VersionComponent, Components>> reads;
  {
    common::FanOut fan_out;
    if (parallel) {
      fan_out.Go([this, rctx, pkgid_queue, package_ids] { PkgidByIdAsync(rctx, pkgid_queue, package_ids); });
    } else {
      PkgidByIdAsync(rctx, pkgid_queue, package_ids);
    }
    reads.emplace(parallel ? &fan_out : nullptr, reads_, components, rctx, ids);
  }

  Components c;
  auto taken = reads->TakeAll(ctx, c);
  if (!taken) return Fail(taken.error());
  std::map<std::int64_t, std::string> pkgids;
  auto value = pkgid_queue->Receive(ctx);
  if (!value) return Fail(ctx.Err().value_or(Error("channel return value is not as expected")));
  if (auto st = common::TakeResult(*value, &PackageIdResult::PackageIdsToPkgids, pkgids); !st) {
    return Fail(st.error());
  }

  for (const auto& r : rows) {
    auto it = pkgids.find(r.PackageId);
    out.versions[r.Id] = Combine(r, it == pkgids.end() ? std::string() : it->second, c);
  }
  out.original = rows;
  return out;
}

namespace {

Result<VersionModels> ToSimpleArray(Result<QueryResult> result) {
  if (!result) return Fail(result.error());
  if (result->versions.size() != result->original.size()) {
    return Fail(Errorf("unexpected size of id to version %d and sorted versions %d", result->versions.size(),
                       result->original.size()));
  }
  VersionModels out;
  out.reserve(result->original.size());
  for (const auto& r : result->original) out.push_back(result->versions[r.Id]);
  return out;
}

}  // namespace

Result<VersionModels> VersionStorageServiceImpl::FindByQuery(const zv::Context& ctx, const VersionQuery& query) {
  auto rows = findMetadataVersionByQuery(ctx, query);
  if (!rows) return Fail(rows.error());
  return ToSimpleArray(findByVersions(ctx, *rows, query.Projection.value_or(std::vector<VersionComponent>{})));
}

Result<VersionModels> VersionStorageServiceImpl::FindByName(const zv::Context& ctx, const std::string& name,
                                                            const std::vector<VersionComponent>& components,
                                                            bool exact) {
  auto rows = d_.versions->FindByName(ctx, name, exact);
  if (!rows) return Fail(rows.error());
  return ToSimpleArray(findByVersions(ctx, *rows, components));
}

Result<std::map<std::int64_t, VersionModels>> VersionStorageServiceImpl::FindByPackageIds(
    const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, VersionModels> out;
  auto distinct = util::collections::DistinctInt64(ids);
  for (auto id : distinct) out[id];
  auto st = daos::ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
    // The versions' own table holds the package id: no composed query (and
    // no join) is needed for it.
    auto rows = d_.versions->FindByPackagesIds(ctx, nullptr, std::vector<std::int64_t>(batch.begin(), batch.end()));
    if (!rows) return Fail(rows.error());
    auto read = findByVersions(ctx, *rows, FullProjection());
    if (!read) return Fail(read.error());
    for (const auto& r : read->original) out[r.PackageId].push_back(read->versions[r.Id]);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<VersionModels> VersionStorageServiceImpl::FindByNamesAndPackageId(const zv::Context& ctx,
                                                                         std::int64_t package_id,
                                                                         const std::vector<std::string>& names) {
  VersionModels out;
  auto st = daos::ForEachBatch<std::string>(names, [&](std::span<const std::string> batch) -> Status {
    auto rows = d_.versions->FindByNamesAndPackageId(ctx, package_id, std::vector<std::string>(batch.begin(), batch.end()));
    if (!rows) return Fail(rows.error());
    auto read = findByVersions(ctx, *rows, FullProjection());
    if (!read) return Fail(read.error());
    for (const auto& [id, model] : read->versions) out.push_back(model);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::map<std::int64_t, std::shared_ptr<VersionModel>>> VersionStorageServiceImpl::findVersionsWithPathsByVersionIds(
    const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, std::shared_ptr<VersionModel>> out;
  auto distinct = util::collections::DistinctInt64(ids);
  // The repositories are read inside the caller's transaction.
  auto sequential = ctx.WithValue(base::db::kForceNoParallel, std::string("true"));
  auto st = daos::ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
    VersionQuery query;
    VersionQueryPart part;
    part["$and"][VersionComponent::kVersion] = {
        {"id", Operand::ListOf(std::vector<Operand>(batch.begin(), batch.end()))}};
    query.Query = std::move(part);
    auto rows = findMetadataVersionByQuery(ctx, query);
    if (!rows) return Fail(rows.error());
    auto read = findByVersions(sequential, *rows, {VersionComponent::kRepos});
    if (!read) return Fail(read.error());
    for (auto& [id, model] : read->versions) out[id] = model;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::shared_ptr<VersionModel>> VersionStorageServiceImpl::FindLatest(const zv::Context& ctx,
                                                                            const std::string& pkgid) {
  auto packages = d_.packages->MetadataPackageByPkgid(ctx, std::vector<std::string>{pkgid});
  if (!packages) return Fail(packages.error());
  auto it = packages->find(pkgid);
  if (it == packages->end()) return Fail(Errorf("couldn't find latest version - package '%s' not found", pkgid));
  auto row = d_.versions->FindLatest(ctx, it->second.Id);
  if (!row) return Fail(row.error());
  if (!*row) return std::shared_ptr<VersionModel>();
  auto read = findByVersions(ctx, std::vector<MetadataVersion>{**row}, FullProjection());
  if (!read) return Fail(read.error());
  auto found = read->versions.find((*row)->Id);
  if (found == read->versions.end()) {
    return Fail(Errorf("failed to find versions, failed to load full data of version '%v' for package '%v'",
                       (*row)->Name, it->second.Id));
  }
  return found->second;
}

Result<std::shared_ptr<VersionModel>> VersionStorageServiceImpl::FindMaxModifiedMainFields(const zv::Context& ctx,
                                                                                           std::int64_t package_id) {
  auto row = d_.versions->FindMaxModified(ctx, package_id);
  if (!row) return Fail(row.error());
  if (!*row) return std::shared_ptr<VersionModel>();
  std::vector<std::int64_t> ids = {(*row)->Id};
  Components c;
  const std::array<VersionComponent, 5> main_fields = {VersionComponent::kTags, VersionComponent::kQualifiers,
                                                       VersionComponent::kUserProperties, VersionComponent::kLicenses,
                                                       VersionComponent::kVulnsSummary};
  // One at a time, in this order: the first failure ends the reads.
  for (auto component : main_fields) {
    common::ComponentReads<VersionComponent, Components> read(nullptr, reads_, {component}, ctx, ids);
    if (auto st = read.TakeAll(ctx, c); !st) return Fail(st.error());
  }
  c.stats.clear();
  return Combine(**row, "", c);
}

Result<std::shared_ptr<VersionModel>> VersionStorageServiceImpl::FindMaxModifiedMainFieldsByPkgId(
    const zv::Context& ctx, const std::string& pkgid) {
  auto packages = d_.packages->MetadataPackageByPkgid(ctx, std::vector<std::string>{pkgid});
  if (!packages) {
    return Fail(Errorf("failed to find max modified version of package: '%v': %w", pkgid, packages.error()));
  }
  auto it = packages->find(pkgid);
  if (it == packages->end()) {
    return Fail(Errorf("failed to find max modified version of package: '%v', package not found", pkgid));
  }
  return FindMaxModifiedMainFields(ctx, it->second.Id);
}

}  // namespace zv::metadata::db::storage::versions::internal
