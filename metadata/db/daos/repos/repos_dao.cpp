#include "metadata/db/daos/repos/repos_dao.h"

#include <set>

#include "metadata/base/logger_bearer.h"
#include "metadata/db/daos/statements.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/model/version/repo/lead_hash.h"
#include "metadata/model/version/repo/repo.h"
#include "metadata/util/collections/collections.h"

namespace zv::metadata::db::daos::repos {
namespace {

namespace b = platform::sql::builder;
using base::db::DatabaseBearer;

const std::string kRepos = "md_repos";
const std::string kLinks = "md_ver_repos";

// `path` is `lead` or lies below it, byte for byte.
bool IsAtOrBelow(std::string_view path, std::string_view lead) {
  return path.starts_with(lead) && (path.size() == lead.size() || path[lead.size()] == '/');
}

class ReposDaoImpl final : public ReposDao {
 public:
  explicit ReposDaoImpl(const AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(kRepos)) {
    insert_ = BuildInsertStatement(container.Ctx(), *database_, *log_, kRepos, Columns());
  }

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const std::string& table,
                                                                      const FieldCriteria* criteria) override {
    return BuildAppendClause(kRepos, "id", table, "repo_id", criteria, Columns());
  }

  WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataRepo>& rows) override {
    return daos::Create(ctx, *database_, insert_, rows);
  }

  WriteOutcome Delete(const zv::Context&, const std::string&) override { return {false, Ok()}; }

  Result<std::map<std::int64_t, MetadataRepo>> FindByIds(const zv::Context& ctx,
                                                        const std::vector<std::int64_t>& ids) override {
    std::map<std::int64_t, MetadataRepo> out;
    auto distinct = util::collections::DistinctInt64(ids);
    auto st = ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
      auto repos = Select(ctx, "id", Int64ToInterfaces(batch));
      if (!repos) return Fail(repos.error());
      for (auto& r : *repos) {
        if (out.contains(r.Id)) {
          return Fail(Error("finding repos by id failed. data inconsistency, multiple entities with entity id " +
                            std::to_string(r.Id)));
        }
        out.emplace(r.Id, std::move(r));
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::map<std::string, MetadataRepo>> FindByName(const zv::Context& ctx,
                                                         const std::vector<std::string>& names) override {
    std::map<std::string, MetadataRepo> out;
    auto distinct = names.size() < 2 ? names : util::collections::Distinct(names);
    auto st = ForEachBatch<std::string>(distinct, [&](std::span<const std::string> batch) -> Status {
      auto repos = Select(ctx, "name", StringToInterfaces(batch));
      if (!repos) return Fail(repos.error());
      for (auto& r : *repos) {
        if (out.contains(r.Name)) return Fail(Error("multiple entities with entity name " + r.Name));
        out.emplace(r.Name, std::move(r));
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

 private:
  static const std::vector<std::string>& Columns() { return MetadataRepo::ColumnList(); }

  Result<std::vector<MetadataRepo>> Select(const zv::Context& ctx, const std::string& column,
                                           std::vector<Value> values) {
    static ListLookupTexts texts;  // by column and number of values
    auto text = texts.Get(database_->DbType(), kRepos, column, values.size(), [&]() -> Result<std::string> {
      auto stmt = database_->GetStmtBuilder().Select(Columns()).From(kRepos).Where(b::Eq({{column, values}})).ToSql();
      if (!stmt) return Fail(stmt.error());
      return std::move(stmt->text);
    });
    if (!text) return Fail(text.error());
    auto rows = database_->ExecuteQuery(ctx, **text, values);
    if (!rows) return Fail(rows.error());
    return model::records::ScanAll<MetadataRepo>(std::move(*rows));
  }

  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
};

class VersionReposDaoImpl final : public VersionReposDao {
 public:
  explicit VersionReposDaoImpl(const AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(kLinks)) {
    const auto& ctx = container.Ctx();
    insert_ = BuildInsertStatement(ctx, *database_, *log_, kLinks, Columns());
    // The path comes back too: the engine's comparison may fold case or
    // ignore trailing blanks (MariaDB's and SQL Server's "="), so the match
    // is made exact here.
    auto path = database_->GetStmtBuilder()
                    .Select({"id", "version_id", "lead_file_path"})
                    .From(kLinks)
                    .Where("repo_id = ? AND (lead_file_path = ? OR lead_file_path LIKE ? ESCAPE '^')",
                           {b::Arg(), b::Arg(), b::Arg()})
                    .ToSql();
    if (!path) {
      log_->Panicfc(ctx, "Failed to build 'select '%v' from '%v' where '%v' =? and '%v' like ?' with error: %+v",
                    "id, version_id", kLinks, "repo_id", "lead_file_path", path.error());
      throw commons::log::Panic("Failed to build the lead path select");
    }
    path_statement_ = path->text;
    repo_statement_ = MustBuildFindByColumn(ctx, *database_, *log_, kLinks, "repo_id", {"id", "version_id"}, {});
  }

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria*) override {
    return versions::AppendVersionClauseOnlyJoin(kLinks);
  }

  WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataVersionRepo>& rows) override {
    return daos::Create(ctx, *database_, insert_, rows);
  }

  WriteOutcome DeleteAll(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return daos::Delete(ctx, *database_, kLinks, "id", ids);
  }

  Result<std::vector<std::int64_t>> DeleteByRepoIdAndLeadPath(const zv::Context& ctx, std::int64_t repo_id,
                                                              const std::string& lead_path) override {
    log_->Debugfc(ctx, "Deleting version repos with lead file path = %s for repo: %s", lead_path,
                  std::to_string(repo_id));
    Result<Rows> rows = Fail(Error("unset"));
    const bool by_path = !lead_path.empty();
    if (by_path) {
      std::vector<Value> args = {Value(repo_id), Value(lead_path),
                                 Value(EscapeLikeText(lead_path, database_->DbType()) + "/%")};
      rows = database_->ExecuteQuery(ctx, path_statement_, args);
    } else {
      std::vector<Value> args = {Value(repo_id)};
      rows = database_->ExecuteQuery(ctx, repo_statement_, args);
    }
    if (!rows) return Fail(rows.error());
    std::vector<std::int64_t> link_ids, version_ids;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      std::int64_t link = 0, version = 0;
      std::optional<std::string> path;
      std::vector<model::records::ScanTarget> targets = {&link, &version};
      if (by_path) targets.emplace_back(&path);
      if (auto st = model::records::ScanRow((*rows)[i], targets); !st) return Fail(st.error());
      if (by_path && !IsAtOrBelow(path.value_or(""), lead_path)) continue;
      link_ids.push_back(link);
      version_ids.push_back(version);
    }
    link_ids = util::collections::DistinctInt64(std::move(link_ids));
    if (link_ids.empty()) return std::vector<std::int64_t>{};
    auto st = ForEachBatch<std::int64_t>(link_ids, [&](std::span<const std::int64_t> batch) -> Status {
      auto text = BuildDeleteStatement(*database_, kLinks, "id", {batch.begin(), batch.end()});
      if (!text) return Fail(text.error());
      auto args = Int64ToInterfaces(batch);
      auto n = database_->ExecuteStatement(ctx, *text, args);
      if (!n) return Fail(n.error());
      if (*n < static_cast<std::int64_t>(batch.size())) {
        return Fail(Error("cannot delete versions, unexpected number of deletes of repos with repo id '" +
                          std::to_string(repo_id) + "' and lead path '" + lead_path + "'"));
      }
      return Ok();
    });
    if (!st) {
      const auto& cause = st.error();
      return Fail(Error("cannot delete versions, failed to delete repos with repo id (" + std::to_string(repo_id) +
                        ") and lead path (" + lead_path + "): " + cause.Text())
                      .WithCause(cause));
    }
    return util::collections::DistinctInt64(std::move(version_ids));
  }

  WriteOutcome DeleteByVersionIds(const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) override {
    return daos::Delete(ctx, *database_, kLinks, "version_id", version_ids);
  }

  Result<std::vector<MetadataVersionRepo>> FindByLeadPaths(const zv::Context& ctx,
                                                           const std::vector<std::string>& paths) override {
    std::vector<MetadataVersionRepo> out;
    out.reserve(paths.size());
    auto st = ForEachBatch<std::string>(paths, [&](std::span<const std::string> batch) -> Status {
      std::set<std::string_view> wanted(batch.begin(), batch.end());
      std::vector<Value> hashes;
      for (const auto& p : batch) hashes.emplace_back(model::version::repo::HashLeadPath(p));
      auto stmt =
          database_->GetStmtBuilder().Select(Columns()).From(kLinks).Where(b::Eq({{"lead_hash", hashes}})).ToSql();
      if (!stmt) return Fail(stmt.error());
      auto rows = database_->ExecuteQuery(ctx, stmt->text, stmt->args);
      if (!rows) return Fail(rows.error());
      auto links = model::records::ScanAll<MetadataVersionRepo>(std::move(*rows));
      if (!links) return Fail(links.error());
      for (auto& l : *links) {
        if (wanted.contains(l.LeadFilePath.value_or(""))) out.push_back(std::move(l));
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::map<std::int64_t, std::vector<MetadataVersionRepo>>> FindByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) override {
    return FindByVersions<MetadataVersionRepo>(ctx, version_ids, [this] {
      return database_->GetStmtBuilder().Select(Columns()).From(kLinks);
    });
  }

  Result<std::map<std::int64_t, std::vector<CompoundRepoVersionRepo>>> FindCompoundByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) override {
    return FindByVersions<CompoundRepoVersionRepo>(ctx, version_ids, [this] {
      return ManyRelationJoinStatement(database_->GetStmtBuilder(), kLinks, kRepos, "id", "repo_id", Columns(),
                                       MetadataRepo::ColumnList());
    });
  }

  WriteOutcome InsertAll(const zv::Context& ctx, const ToFullDbEntityFunc& to_row,
                         const std::vector<std::shared_ptr<const model::dbcommon::EntityModel>>& wanted) override {
    // Only version repository models, each checked before its conversion;
    // every row checked before the first insert.
    auto rows = ConvertAll<MetadataVersionRepo, model::version::repo::Model>(to_row, wanted,
                                                                                        "MetadataVersionRepo", "repo.Model");
    if (!rows) return {false, Fail(rows.error())};
    return daos::Create(ctx, *database_, insert_, *rows);
  }

  WriteOutcome UpdateAll(const zv::Context& ctx,
                         const std::vector<std::shared_ptr<model::dbcommon::DbEntity>>& entities) override {
    return ExecUpdate(ctx, *database_, kLinks, entities);
  }

 private:
  static const std::vector<std::string>& Columns() { return MetadataVersionRepo::ColumnList(); }

  template <class R, class MakeSelect>
  Result<std::map<std::int64_t, std::vector<R>>> FindByVersions(const zv::Context& ctx,
                                                               const std::vector<std::int64_t>& version_ids,
                                                               const MakeSelect& make_select) {
    std::map<std::int64_t, std::vector<R>> out;
    auto distinct = util::collections::DistinctInt64(version_ids);
    static ListLookupTexts texts;  // one select per instance: by batch length
    auto st = ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
      auto args = Int64ToInterfaces(batch);
      auto text = texts.Get(database_->DbType(), kLinks, "version_id", batch.size(), [&]() -> Result<std::string> {
        auto stmt = make_select().Where(b::Eq({{"version_id", args}})).ToSql();
        if (!stmt) return Fail(stmt.error());
        return std::move(stmt->text);
      });
      if (!text) return Fail(text.error());
      auto rows = database_->ExecuteQuery(ctx, **text, args);
      if (!rows) return Fail(rows.error());
      return versions::AppendRows(
          ctx, *log_, std::move(*rows),
          [&](std::int64_t version_id, std::unique_ptr<model::records::VersionSubTable> row) -> Status {
            out[version_id].push_back(std::move(static_cast<R&>(*row)));
            return Ok();
          },
          [] { return std::make_unique<R>(); });
    });
    if (!st) return Fail(st.error());
    return out;
  }

  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
  std::string path_statement_;
  std::string repo_statement_;
};

}  // namespace

std::unique_ptr<ReposDao> NewReposDao(const AppContainer& container) { return std::make_unique<ReposDaoImpl>(container); }

std::unique_ptr<VersionReposDao> NewVersionReposDao(const AppContainer& container) {
  return std::make_unique<VersionReposDaoImpl>(container);
}

}  // namespace zv::metadata::db::daos::repos
