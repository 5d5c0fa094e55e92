// Reads of whole packages: the selection of rows by a query or a find, then
// one read per requested component for all selected packages, joined to the
// rows in memory.
#include "metadata/base/db/tx.h"
#include "metadata/db/storage/common/clause_query.h"
#include "metadata/db/storage/common/components.h"
#include "metadata/db/storage/common/fan_out.h"
#include "metadata/db/storage/packages/internal.h"
#include "metadata/util/tasks/tasks.h"
#include "platform/format/format.h"

namespace zv::metadata::db::storage::packages::internal {
namespace {

using metadata::common::queries::Operand;
using metadata::common::queries::PackageQueryPart;
using metadata::common::queries::QuerySort;
using model::records::MetadataPackage;

using common::FindEntry;
using common::FindList;

std::shared_ptr<PackageModel> combineResults(const MetadataPackage& row, const Components& c) {
  return model::package::FromDaoModel(
      row, FindEntry(c.qualifiers, row.Id), FindEntry(c.user_properties, row.Id), FindEntry(c.tags, row.Id),
      FindEntry(c.stats, row.Id), FindEntry(c.vulns, row.Id), FindEntry(c.descriptions, row.Id),
      FindList(c.sources, row.Id), FindList(c.licenses, row.Id),
      FindList(c.versions, row.Id));
}

PackageQueryPart combineQueryAndSort(const std::optional<PackageQueryPart>& criteria, const QuerySort& sort) {
  return common::CombineQueryAndSort(criteria, sort, PackageComponent::kPackage, [](const std::string& name) {
    return metadata::common::queries::ToPackageComponent(name);
  });
}

// The selector of the versions counted: base_model_complete of the versions
// component, as an integer or as {"$eq": n}; 2 (all) without one.
daos::versions::BaseModelComplete extractBaseModelCompleteFromQuery(const PackageQuery& query) {
  if (query.Query) {
    for (const auto& [op, components] : *query.Query) {
      auto c = components.find(PackageComponent::kVersions);
      if (c == components.end()) continue;
      auto f = c->second.find("base_model_complete");
      if (f == c->second.end()) continue;
      const Operand& v = f->second;
      if (v.kind() == Operand::Kind::kInt) return static_cast<int>(v.integer());
      if (v.kind() == Operand::Kind::kMap && v.map() != nullptr) {
        auto eq = v.map()->find("$eq");
        if (eq != v.map()->end() && eq->second.kind() == Operand::Kind::kInt) {
          return static_cast<int>(eq->second.integer());
        }
      }
    }
  }
  return 2;
}

}  // namespace

Result<std::vector<MetadataPackage>> PackageStorageServiceImpl::FindMetadataByQuery(const zv::Context& ctx,
                                                                                   const PackageQuery& query) {
  daos::ConcatenatedClause clause;
  auto criteria = combineQueryAndSort(query.Query, query.Sort);
  for (const auto& [op, components] : criteria) {
    for (const auto& [component, fields] : components) {
      auto it = daos_map_.find(component);
      if (it == daos_map_.end()) return Fail(NoSuchComponent(component));
      auto [part, used] = it->second->AppendClause(&fields);
      if (used.size() != fields.size()) return Fail(daos::NewInvalidClauseError("invalid field requested"));
      daos::ConcatAppendClause(clause, part, op);
    }
  }
  auto q = common::ToDbQuery(clause);
  q.Distinct = query.Distinct;
  q.Limit = query.Limit;
  q.Offset = query.Offset;
  return d_.packages->FindByQuery(ctx, q);
}

Result<std::optional<MetadataPackage>> PackageStorageServiceImpl::findMetadataByPkgid(const zv::Context& ctx,
                                                                                     const std::string& pkgid) {
  // The pkgid is unique: the direct lookup, not a composed query, whose
  // statement would be built anew for every request.
  auto rows = d_.packages->MetadataPackageByPkgid(ctx, std::vector<std::string>{pkgid});
  if (!rows) return Fail(rows.error());
  auto it = rows->find(pkgid);
  if (it == rows->end()) return std::optional<MetadataPackage>();
  return std::optional<MetadataPackage>(std::move(it->second));
}

Result<PackageModels> PackageStorageServiceImpl::findByPackages(const zv::Context& ctx,
                                                                const std::vector<MetadataPackage>& rows,
                                                                const std::vector<PackageComponent>& components) {
  PackageModels out;
  if (rows.empty()) return out;
  // Only reads that really run side by side leave the caller's transaction:
  // a write holding the last connection slot would otherwise wait for a
  // second one that only its own end gives back.
  const bool parallel = database_->GetFeatures().ParallelSelectEnabled(ctx);
  auto rctx = parallel ? base::db::ReductTransactionIfNotSupported(ctx, database_->DbType()) : ctx;

  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.Id);
  std::optional<common::ComponentReads<PackageComponent, Components>> reads;
  {
    common::FanOut fan_out;
    reads.emplace(parallel ? &fan_out : nullptr, reads_, components, rctx, ids);
  }

  Components c;
  auto taken = reads->TakeAll(ctx, c);
  if (!taken) return Fail(taken.error());
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(combineResults(r, c));
  return out;
}

Result<PackageModels> PackageStorageServiceImpl::FindByQuery(const zv::Context& ctx, const PackageQuery& query) {
  auto rows = FindMetadataByQuery(ctx, query);
  if (!rows) return Fail(rows.error());
  return findByPackages(ctx, *rows, query.Projection.value_or(std::vector<PackageComponent>{}));
}

Result<PackageModels> PackageStorageServiceImpl::FindByQueryWithVersionsCount(const zv::Context& ctx,
                                                                              const PackageQuery& query) {
  auto rows = FindMetadataByQuery(ctx, query);
  if (!rows) return Fail(rows.error());
  auto found = findByPackages(ctx, *rows, query.Projection.value_or(std::vector<PackageComponent>{}));
  if (!found) return Fail(found.error());
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.Id);
  auto counts = d_.versions_dao->CountVersions(ctx, extractBaseModelCompleteFromQuery(query), ids);
  if (!counts) return Fail(counts.error());
  std::map<std::string, std::shared_ptr<PackageModel>> by_pkgid;
  for (const auto& m : *found) by_pkgid[m->Pkgid] = m;
  for (const auto& r : *rows) {
    auto m = by_pkgid.find(r.Pkgid);
    if (m == by_pkgid.end()) return Fail(Errorf("failed to find full package with pkgid '%s'", r.Pkgid));
    auto n = counts->find(r.Id);
    m->second->VersionsCount = n == counts->end() ? 0 : n->second;
  }
  return found;
}

Result<PackageModels> PackageStorageServiceImpl::FindByName(const zv::Context& ctx, const std::string& name,
                                                            const std::vector<PackageComponent>& components,
                                                            bool exact) {
  auto rows = d_.packages->FindByName(ctx, name, exact);
  if (!rows) return Fail(rows.error());
  return findByPackages(ctx, *rows, components);
}

Result<std::shared_ptr<PackageModel>> PackageStorageServiceImpl::FindByPkgId(
    const zv::Context& ctx, const std::string& pkgid, const std::vector<PackageComponent>& components) {
  auto row = findMetadataByPkgid(ctx, pkgid);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return std::shared_ptr<PackageModel>();
  auto found = findByPackages(ctx, std::vector<MetadataPackage>{std::move(**row)}, components);
  if (!found) return Fail(found.error());
  if (found->size() > 1) return Fail(Error("data inconsistency, found more than one pkgid " + pkgid));
  if (found->empty()) return std::shared_ptr<PackageModel>();
  return found->front();
}

Result<PackageWithId> PackageStorageServiceImpl::FindByPkgIdWithSpecificVersions(
    const zv::Context& ctx, const std::string& pkgid, const std::vector<std::string>& names) {
  auto row = findMetadataByPkgid(ctx, pkgid);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return PackageWithId{};
  auto inconsistent = [&] { return Errorf("data inconsistency, found more than one pkgid '%s'", pkgid); };
  const std::vector<MetadataPackage> rows{std::move(**row)};
  static const std::vector<PackageComponent> projection = {
      PackageComponent::kQualifiers, PackageComponent::kUserProperties, PackageComponent::kTags,
      PackageComponent::kStats,      PackageComponent::kDescription,    PackageComponent::kSources,
      PackageComponent::kLicenses};
  auto found = findByPackages(ctx, rows, projection);
  if (!found) return Fail(found.error());
  if (found->size() > 1) return Fail(inconsistent());
  const std::int64_t id = rows.front().Id;
  auto versions = d_.versions->FindVersionsByNamesAndPackageId(ctx, id, names);
  if (!versions) return Fail(versions.error());
  auto model = found->front();
  model->Versions = std::move(*versions);
  return PackageWithId{model, id};
}

Result<LatestVersion> PackageStorageServiceImpl::LatestVersionNameByPkgid(const zv::Context& ctx,
                                                                          const std::string& pkgid) {
  auto got = d_.packages->LatestVersionNameByPkgid(ctx, pkgid);
  if (!got) return Fail(got.error());
  return LatestVersion{got->first, got->second};
}

Status PackageStorageServiceImpl::LockByPkgid(const zv::Context& ctx, const std::string& pkgid) {
  auto row = findMetadataByPkgid(ctx, pkgid);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return Ok();
  return d_.packages->LockById(ctx, (*row)->Id);
}

Result<std::int64_t> PackageStorageServiceImpl::CountPackages(const zv::Context& ctx) {
  return d_.packages->CountPackages(ctx);
}

}  // namespace zv::metadata::db::storage::packages::internal
