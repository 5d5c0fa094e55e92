#include "metadata/db/daos/fullpaths/full_path_dao.h"

#include "metadata/base/logger_bearer.h"
#include "metadata/db/daos/writes.h"
#include "platform/sql/builder/builder.h"

namespace zv::metadata::db::daos::fullpaths {
namespace {

namespace b = platform::sql::builder;
using base::db::DatabaseBearer;

const std::string kPackages = "md_packages";
const std::string kVersions = "md_versions";
const std::string kLinks = "md_ver_repos";
const std::string kRepos = "md_repos";
const std::string kFilesVersions = "md_files_versions";

std::string On(const std::string& table, const std::string& left, const std::string& right) {
  return table + " on " + left + " = " + right;
}

// The joins from md_versions to the repositories of its links.
b::SelectBuilder ToRepos(b::SelectBuilder select) {
  return select.Join(On(kLinks, kVersions + ".id", kLinks + ".version_id"))
      .Join(On(kRepos, kLinks + ".repo_id", kRepos + ".id"));
}

class FullPathDaoImpl final : public FullPathDao {
 public:
  explicit FullPathDaoImpl(const AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger("fullPathDao")) {}

  Result<std::map<std::int64_t, std::vector<MetadataFullFilePath>>> FindReposAndLeadPathsByFileIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& file_ids) override {
    if (file_ids.empty()) return std::map<std::int64_t, std::vector<MetadataFullFilePath>>{};
    return Lookup<std::int64_t, MetadataFullFilePath>(
        ctx, file_ids, kFilesVersions + ".file_id", [&](b::SelectBuilder s) {
          return ToRepos(s.From(kFilesVersions).Join(On(kVersions, kFilesVersions + ".version_id", kVersions + ".id")));
        },
        [](const MetadataFullFilePath& r) { return r.FileId; });
  }

  Result<std::map<std::string, std::vector<MetadataFullPackagePath>>> FindReposAndLeadPathsByPkgIds(
      const zv::Context& ctx, const std::vector<std::string>& pkgids) override {
    return Lookup<std::string, MetadataFullPackagePath>(
        ctx, pkgids, kPackages + ".pkgid", [&](b::SelectBuilder s) {
          return ToRepos(s.From(kPackages).Join(On(kVersions, kPackages + ".id", kVersions + ".package_id")));
        },
        [](const MetadataFullPackagePath& r) { return r.PkgId; });
  }

  Result<std::map<std::int64_t, std::vector<MetadataFullVersionPath>>> FindReposAndLeadPathsByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) override {
    return Lookup<std::int64_t, MetadataFullVersionPath>(
        ctx, version_ids, kVersions + ".id", [&](b::SelectBuilder s) { return ToRepos(s.From(kVersions)); },
        [](const MetadataFullVersionPath& r) { return r.VersionId; });
  }

 private:
  template <class K, class R, class From, class KeyOf>
  Result<std::map<K, std::vector<R>>> Lookup(const zv::Context& ctx, const std::vector<K>& keys,
                                             const std::string& key_column, const From& from, const KeyOf& key_of) {
    std::map<K, std::vector<R>> out;
    auto st = ForEachBatch<K>(keys, [&](std::span<const K> batch) -> Status {
      std::vector<Value> args;
      for (const auto& k : batch) args.emplace_back(k);
      auto select = database_->GetStmtBuilder().Select(
          {key_column, kRepos + ".name", kRepos + ".type", kLinks + ".lead_file_path"});
      auto stmt = from(select).Where(b::Eq({{key_column, args}})).ToSql();
      if (!stmt) return Fail(stmt.error());
      auto rows = database_->ExecuteQuery(ctx, stmt->text, stmt->args);
      if (!rows) return Fail(rows.error());
      auto scanned = model::records::ScanAll<R>(std::move(*rows));
      if (!scanned) return Fail(scanned.error());
      for (auto& r : *scanned) out[key_of(r)].push_back(std::move(r));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
};

}  // namespace

std::unique_ptr<FullPathDao> NewFullPathDao(const AppContainer& container) {
  return std::make_unique<FullPathDaoImpl>(container);
}

}  // namespace zv::metadata::db::daos::fullpaths
