#include "metadata/db/storage/files/file_storage.h"

#include <tuple>

#include "metadata/base/db/tx.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/db/storage/common/clause_query.h"
#include "metadata/db/storage/common/components.h"
#include "metadata/db/storage/common/fan_out.h"
#include "metadata/util/tasks/tasks.h"
#include "platform/format/format.h"

namespace zv::metadata::db::storage::files {
namespace {

using daos::files::FileQualifiersResult;
using daos::files::FileTargetsResult;
using model::records::MetadataFileQualifier;
using model::records::MetadataFileTarget;
using Operand = metadata::common::queries::Operand;

std::optional<std::string> Absent(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// What the component reads delivered: the qualifiers by file id, and the
// targets of the files read.
struct FileComponents {
  std::map<std::int64_t, std::vector<MetadataFileQualifier>> qualifiers;
  std::vector<MetadataFileTarget> targets;
};

class FileStorageServiceImpl final : public FileStorageService {
 public:
  FileStorageServiceImpl(const common::AppContainer& container, std::shared_ptr<common::IdGenerator> ids,
                         std::shared_ptr<daos::files::FilesDao> files,
                         std::shared_ptr<daos::files::FileQualifiersDao> qualifiers,
                         std::shared_ptr<daos::files::FileTargetsDao> targets)
      : database_(container.Database()),
        logger_(container.Logger()->GetLogger("file_storage")),
        ids_(std::move(ids)),
        files_(std::move(files)),
        qualifiers_(std::move(qualifiers)),
        targets_(std::move(targets)) {
    components_[FileComponent::kQualifiers] = qualifiers_.get();
    components_[FileComponent::kTargets] = targets_.get();
    components_[FileComponent::kFile] = files_.get();
    reads_.Read(FileComponent::kQualifiers, qualifiers_.get(), &FileQualifiersResult::Qualifiers,
                &FileComponents::qualifiers);
    reads_.Read(FileComponent::kTargets, targets_.get(), &FileTargetsResult::TargetInfos, &FileComponents::targets);
  }

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const daos::FieldCriteria* criteria) override {
    return files_->AppendClause(criteria);
  }

  FileOutcome CreateIfNotFound(const zv::Context& ctx, const FileModel& model) override {
    FileQuery query = {{FileComponent::kFile, {{"sha256", Operand(model.Sha256)}, {"name", Operand(model.Name)}}}};
    auto found = FindDbEntityByQuery(ctx, query);
    if (!found) return {false, std::nullopt, Fail(found.error())};
    if (found->empty()) {
      auto target = FindOrCreateFileTarget(ctx, model);
      if (!target.status) return {false, std::nullopt, target.status};
      MetadataFile row = model.ToDaoModel(ids_->NextId(), target.has_target ? std::optional(target.id) : std::nullopt);
      std::vector<MetadataFile> rows = {row};
      // A target made by this call exists only in the caller's transaction,
      // so the file that points to it must be inserted there too.
      auto st = daos::TryCreate(
          ctx, *logger_, "file", *database_,
          [&](const zv::Context& c) -> Result<bool> {
            auto out = files_->Create(c, rows);
            if (!out.status) return Fail(out.status.error());
            return out.flag;
          },
          target.created_here);
      if (!st) return {false, std::nullopt, Fail(st.error())};
      found = FindDbEntityByQuery(ctx, query);
      if (!found) return {false, std::nullopt, Fail(found.error())};
      if (found->empty()) {
        return {false, std::nullopt, Fail(Error("did not find matching file in db after insert attempt"))};
      }
    }
    MetadataFile file = found->front();
    util::tasks::Task write_qualifiers = [&]() -> Result<bool> {
      auto rows = ExtractQualifiers(model, file);
      auto out = qualifiers_->CreateOrUpdate(ctx, rows);
      if (!out.status) return Fail(out.status.error());
      return out.flag;
    };
    auto written = util::tasks::RunAllSync(ctx, std::span<const util::tasks::Task>(&write_qualifiers, 1));
    if (!written) return {false, file, Fail(written.error())};
    return {*written, file, Ok()};
  }

  Result<FileModels> FindByFiles(const zv::Context& ctx, const std::vector<MetadataFile>& rows,
                                 const std::vector<FileComponent>& components) override {
    FileModels out;
    if (rows.empty()) return out;
    // Only reads that really run side by side leave the caller's
    // transaction: a write reading on a second connection could wait for a
    // slot that only its own end gives back.
    const bool parallel = database_->GetFeatures().ParallelSelectEnabled(ctx);
    auto rctx = parallel ? base::db::ReductTransactionIfNotSupported(ctx, database_->DbType()) : ctx;
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.Id);

    std::optional<common::ComponentReads<FileComponent, FileComponents>> reads;
    {
      common::FanOut fan_out;
      reads.emplace(parallel ? &fan_out : nullptr, reads_, components, rctx, ids);
    }

    FileComponents c;
    if (auto taken = reads->TakeAll(ctx, c); !taken) return Fail(taken.error());
    auto& qualifiers = c.qualifiers;
    std::map<std::int64_t, MetadataFileTarget> targets;
    for (const auto& row : rows) {
      for (const auto& t : c.targets) {
        if (row.FileTargetId && *row.FileTargetId == t.Id) targets[row.Id] = t;
      }
    }
    for (const auto& row : rows) {
      auto t = targets.find(row.Id);
      auto q = qualifiers.find(row.Id);
      out[row.Id] = model::file::FromDaoModel(row, t == targets.end() ? nullptr : &t->second,
                                                         q == qualifiers.end() ? nullptr : &q->second);
    }
    return out;
  }

  Result<std::vector<std::shared_ptr<FileModel>>> FindByQuery(const zv::Context& ctx, const FileQuery& query,
                                                              const std::vector<FileComponent>& components) override {
    auto rows = FindDbEntityByQuery(ctx, query);
    if (!rows) return Fail(rows.error());
    return FindByFilesAndConvert(ctx, *rows, components);
  }

  Result<std::vector<std::shared_ptr<FileModel>>> FindBySha256(const zv::Context& ctx, const std::string& sha256,
                                                               const std::vector<FileComponent>& components) override {
    auto by_hash = files_->FindBySha256(ctx, std::vector<std::string>{sha256});
    if (!by_hash) return Fail(by_hash.error());
    auto it = by_hash->find(sha256);
    return FindByFilesAndConvert(ctx, it == by_hash->end() ? std::vector<MetadataFile>{} : it->second, components);
  }

  Result<std::map<std::string, std::vector<MetadataFile>>> FindDbEntitiesBySha256(
      const zv::Context& ctx, const std::vector<std::string>& sha256s) override {
    return files_->FindBySha256(ctx, sha256s);
  }

  Result<std::vector<MetadataFile>> FindDbEntityByQuery(const zv::Context& ctx, const FileQuery& query) override {
    daos::ConcatenatedClause clause;
    for (const auto& [component, criteria] : query) {
      auto it = components_.find(component);
      if (it == components_.end()) {
        return Fail(Errorf("find file failed; component with id %d doesn't exist", static_cast<int>(component)));
      }
      auto [part, used] = it->second->AppendClause(&criteria);
      if (used.size() != criteria.size()) return Fail(daos::NewInvalidClauseError("invalid field requested"));
      daos::ConcatAppendClause(clause, part, "$and");
    }
    auto q = common::ToDbQuery(clause);
    q.Sort = {};  // a file query is never sorted
    return files_->FindByQuery(ctx, q);
  }

 private:
  struct TargetOutcome {
    std::int64_t id = 0;
    bool has_target = false;
    bool created_here = false;
    Status status = Ok();
  };

  TargetOutcome FindOrCreateFileTarget(const zv::Context& ctx, const FileModel& m) {
    if (m.Arch.empty() && m.Dist.empty() && m.Compiler.empty() && m.CompilerVersion.empty()) return {};
    auto find = [&] {
      return targets_->FindUnique(ctx, Absent(m.Arch), Absent(m.Dist), Absent(m.Compiler), Absent(m.CompilerVersion));
    };
    auto found = find();
    if (!found) return {0, false, false, Fail(found.error())};
    if (*found) return {(*found)->Id, true, false, Ok()};
    bool created_here = false;
    auto st = daos::TryCreate(
        ctx, *logger_, "file target", *database_,
        [&](const zv::Context& c) -> Result<bool> {
          std::vector<MetadataFileTarget> rows = {m.ToTargetDaoModel(ids_->NextId())};
          auto out = targets_->Create(c, rows);
          created_here = out.flag && out.status.has_value();
          if (!out.status) return Fail(out.status.error());
          return out.flag;
        },
        true);
    if (!st) return {0, false, created_here, Fail(st.error())};
    found = find();
    if (!found) return {0, false, created_here, Fail(found.error())};
    if (!*found) return {0, false, created_here, Fail(Error("no matching file target found after successful creation"))};
    return {(*found)->Id, true, created_here, Ok()};
  }

  std::vector<MetadataFileQualifier> ExtractQualifiers(const FileModel& m, const MetadataFile& file) {
    auto rows = m.ToQualifierDaoModel();
    for (auto& r : rows) {
      r.Id = ids_->NextId();
      r.FileId = file.Id;
    }
    return rows;
  }

  Result<std::vector<std::shared_ptr<FileModel>>> FindByFilesAndConvert(const zv::Context& ctx,
                                                                        const std::vector<MetadataFile>& rows,
                                                                        const std::vector<FileComponent>& components) {
    auto models = FindByFiles(ctx, rows, components);
    if (!models) return Fail(models.error());
    std::vector<std::shared_ptr<FileModel>> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back((*models)[r.Id]);
    return out;
  }

  std::shared_ptr<base::db::DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<common::IdGenerator> ids_;
  std::shared_ptr<daos::files::FilesDao> files_;
  std::shared_ptr<daos::files::FileQualifiersDao> qualifiers_;
  std::shared_ptr<daos::files::FileTargetsDao> targets_;
  std::map<FileComponent, daos::Linker*> components_;  // fixed after construction
  common::ComponentTable<FileComponent, FileComponents> reads_;  // the entries that read by file ids
};

}  // namespace

std::shared_ptr<FileStorageService> NewFileStorageService(
    const common::AppContainer& container, std::shared_ptr<common::IdGenerator> ids,
    std::shared_ptr<daos::files::FilesDao> files, std::shared_ptr<daos::files::FileQualifiersDao> qualifiers,
    std::shared_ptr<daos::files::FileTargetsDao> targets) {
  return std::make_shared<FileStorageServiceImpl>(container, std::move(ids), std::move(files), std::move(qualifiers),
                                                  std::move(targets));
}

}  // namespace zv::metadata::db::storage::files
