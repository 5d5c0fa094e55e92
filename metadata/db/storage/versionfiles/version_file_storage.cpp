#include "metadata/db/storage/versionfiles/version_file_storage.h"

#include <array>
#include <set>
#include <string>
#include <utility>

#include "metadata/base/logger_bearer.h"
#include "metadata/model/dbcommon/entity.h"
#include "metadata/util/collections/collections.h"

namespace zv::metadata::db::storage::versionfiles {
namespace {

using files::FileComponent;
using model::records::MetadataFile;
using model::records::MetadataFileVersion;
using Operand = metadata::common::queries::Operand;

const std::vector<FileComponent> kFileComponents = {FileComponent::kQualifiers, FileComponent::kTargets};

// (name, SHA-256): the identity of a file.
using FileUnique = std::pair<std::string, std::string>;

// The distinct files of a list, a later model of a pair replacing an
// earlier one, in the order of the pairs' first appearance.
std::vector<std::shared_ptr<FileModel>> DistinctFiles(const std::vector<std::shared_ptr<FileModel>>& files) {
  std::map<FileUnique, std::size_t> at;
  std::vector<std::shared_ptr<FileModel>> out;
  for (const auto& f : files) {
    if (f == nullptr) continue;
    auto [it, added] = at.emplace(FileUnique{f->Name, f->Sha256}, out.size());
    if (added) {
      out.push_back(f);
    } else {
      out[it->second] = f;
    }
  }
  return out;
}

class VersionFileStorageServiceImpl final : public VersionFileStorageService {
 public:
  VersionFileStorageServiceImpl(const common::AppContainer& container, std::shared_ptr<common::IdGenerator> ids,
                                std::shared_ptr<files::FileStorageService> files,
                                std::shared_ptr<daos::relations::VersionFilesLinker> linker)
      : logger_(container.Logger()->GetLogger("version_file_storage")),
        ids_(std::move(ids)),
        files_(std::move(files)),
        linker_(std::move(linker)) {}

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const daos::FieldCriteria* criteria) override {
    auto [file_clause, file_keys] = files_->AppendClause(criteria);
    auto [link_clause, link_keys] = linker_->AppendClause(criteria);
    daos::AppendClause out;
    out.Join = file_clause.Join;
    out.Join.insert(out.Join.end(), link_clause.Join.begin(), link_clause.Join.end());
    out.Where = std::move(file_clause.Where);
    out.Sort = std::move(file_clause.Sort);
    std::array<std::vector<std::string>, 2> lists = {std::move(file_keys), std::move(link_keys)};
    return {std::move(out), util::collections::ConcatDistinct(lists).value_or(std::vector<std::string>{})};
  }

  daos::WriteOutcome Create(const zv::Context& ctx, const model::records::MetadataVersion& version,
                            const std::vector<std::shared_ptr<FileModel>>& files) override {
    auto distinct = DistinctFiles(files);
    if (distinct.empty()) return {true, Ok()};
    std::vector<Operand> names, hashes;
    for (const auto& f : distinct) {
      names.emplace_back(f->Name);
      hashes.emplace_back(f->Sha256);
    }
    files::FileQuery query = {{FileComponent::kFile,
                               {{"sha256", Operand::ListOf(std::move(hashes))}, {"name", Operand::ListOf(std::move(names))}}}};
    auto rows = files_->FindDbEntityByQuery(ctx, query);
    if (!rows) return {false, Fail(rows.error())};
    std::map<std::string, std::vector<MetadataFile>> by_hash;
    for (auto& r : *rows) by_hash[r.Sha256].push_back(std::move(r));
    for (const auto& f : distinct) {
      auto file = CreateFileIfNotFound(ctx, by_hash, *f);
      if (!file) return {false, Fail(file.error())};
      std::vector<MetadataFileVersion> link = {LinkRow(file->Id, version.Id)};
      auto out = linker_->CreateIfNotFound(ctx, link);
      if (!out.flag || !out.status) return out;
    }
    return {true, Ok()};
  }

  daos::WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return linker_->DeleteByVersionIds(ctx, ids);
  }

  Result<FilesByVersion> FindByVersionIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    FilesByVersion out;
    auto st = daos::ForEachBatch<std::int64_t>(ids, [&](std::span<const std::int64_t> batch) {
      return FindBatch(ctx, std::vector<std::int64_t>(batch.begin(), batch.end()), out);
    });
    if (!st) return Fail(st.error());
    return out;
  }

  void FindByVersionIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                             std::shared_ptr<daos::ResultChannel<VersionFilesResult>> results) override {
    VersionFilesResult result;
    if (!ids.empty()) {
      auto read = FindByVersionIds(ctx, util::collections::DistinctInt64(std::move(ids)));
      if (read) {
        result.Files = std::move(*read);
      } else {
        result.Err = read.error();
      }
    }
    results->Send(ctx, std::move(result));
  }

  daos::WriteOutcome Update(const zv::Context& ctx, const model::records::MetadataVersion& version,
                            const std::vector<std::shared_ptr<FileModel>>& files) override {
    auto stored_links = linker_->FindCompoundByVersionIds(ctx, std::vector<std::int64_t>{version.Id});
    if (!stored_links) return {false, Fail(stored_links.error())};
    // Stored links as plain file links, which a file model matches by name
    // and SHA-256; re-linking every file churned rows and ids.
    std::vector<std::shared_ptr<model::dbcommon::DbEntity>> stored;
    if (auto it = stored_links->find(version.Id); it != stored_links->end()) {
      for (const auto& l : it->second) {
        stored.push_back(std::make_shared<model::records::CompoundFileVersionFile>(
            static_cast<const model::records::CompoundFileVersionFile&>(l)));
      }
    }
    auto distinct = DistinctFiles(files);
    std::vector<std::shared_ptr<const model::dbcommon::EntityModel>> wanted(distinct.begin(), distinct.end());
    auto patch = model::dbcommon::NewEntityListPatch(std::move(stored), std::move(wanted));
    if (!patch) return {false, Fail(patch.error())};
    daos::ToFullDbEntityFunc to_row = [&](const model::dbcommon::EntityModel& m) -> Result<std::shared_ptr<model::records::Table>> {
      const auto* f = dynamic_cast<const FileModel*>(&m);
      if (f == nullptr) return Fail(daos::ModelKindError(m, "file.Model"));
      auto by_hash = files_->FindDbEntitiesBySha256(ctx, std::vector<std::string>{f->Sha256});
      if (!by_hash) return Fail(by_hash.error());
      auto file = CreateFileIfNotFound(ctx, *by_hash, *f);
      if (!file) return Fail(file.error());
      return std::make_shared<MetadataFileVersion>(LinkRow(file->Id, version.Id));
    };
    return daos::UpdateIncremental(ctx, *linker_, to_row, *patch);
  }

 private:
  MetadataFileVersion LinkRow(std::int64_t file_id, std::int64_t version_id) {
    MetadataFileVersion row;
    row.Id = ids_->NextId();
    row.FileId = file_id;
    row.VersionId = version_id;
    return row;
  }

  // The stored row of the model's name under its hash (the last of several),
  // or the file storage's find-or-create.
  Result<MetadataFile> CreateFileIfNotFound(const zv::Context& ctx,
                                            const std::map<std::string, std::vector<MetadataFile>>& by_hash,
                                            const FileModel& m) {
    const MetadataFile* found = nullptr;
    if (auto it = by_hash.find(m.Sha256); it != by_hash.end()) {
      for (const auto& r : it->second) {
        if (r.Name == m.Name) found = &r;
      }
    }
    if (found != nullptr) return *found;
    auto created = files_->CreateIfNotFound(ctx, m);
    if (!created.status) return Fail(created.status.error());
    if (!created.File) return Fail(Error("did not find matching file in db after insert attempt"));
    return *created.File;
  }

  Status FindBatch(const zv::Context& ctx, const std::vector<std::int64_t>& batch, FilesByVersion& out) {
    auto links = linker_->FindByVersionIds(ctx, batch);
    if (!links) return Fail(links.error());
    std::vector<std::int64_t> file_ids;
    std::map<std::int64_t, std::vector<std::int64_t>> versions_of_file;
    for (const auto& [version_id, rows] : *links) {
      for (const auto& l : rows) {
        file_ids.push_back(l.FileId);
        versions_of_file[l.FileId].push_back(l.VersionId);
      }
    }
    std::vector<MetadataFile> file_rows;
    auto st = daos::ForEachBatch<std::int64_t>(file_ids, [&](std::span<const std::int64_t> ids) -> Status {
      std::vector<Operand> list(ids.begin(), ids.end());
      files::FileQuery query = {{FileComponent::kFile, {{"id", Operand::ListOf(std::move(list))}}}};
      auto rows = files_->FindDbEntityByQuery(ctx, query);
      if (!rows) return Fail(rows.error());
      file_rows.insert(file_rows.end(), rows->begin(), rows->end());
      return Ok();
    });
    if (!st) return st;
    auto models = files_->FindByFiles(ctx, file_rows, kFileComponents);
    if (!models) return Fail(models.error());
    for (const auto& [file_id, model] : *models) {
      auto it = versions_of_file.find(file_id);
      if (it == versions_of_file.end()) continue;
      for (auto version_id : it->second) out[version_id].push_back(model);
    }
    return Ok();
  }

  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<common::IdGenerator> ids_;
  std::shared_ptr<files::FileStorageService> files_;
  std::shared_ptr<daos::relations::VersionFilesLinker> linker_;
};

}  // namespace

std::shared_ptr<VersionFileStorageService> NewFileStorageService(
    const common::AppContainer& container, std::shared_ptr<common::IdGenerator> ids,
    std::shared_ptr<files::FileStorageService> files, std::shared_ptr<daos::relations::VersionFilesLinker> linker) {
  return std::make_shared<VersionFileStorageServiceImpl>(container, std::move(ids), std::move(files),
                                                         std::move(linker));
}

}  // namespace zv::metadata::db::storage::versionfiles
