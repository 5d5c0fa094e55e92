// The filter tests' store: a migrated SQLite database with rows of
// repositories, packages, versions with their repository links, and files,
// and the full-path DAO over it; and the request values of a caller.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "metadata/db/daos/fullpaths/full_path_dao.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/model/version/version.h"
#include "metadata/services/auth/request_values.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::services::filters::testing {

// The request values of a caller as the token middleware writes them.
inline zv::Context Caller(const std::string& user, std::vector<std::string> groups = {}, bool apply = true,
                          bool admin = false) {
  auth::CallerValues v;
  v.origin_user = user;
  v.user_groups = std::move(groups);
  v.user_permissions_apply = apply;
  v.is_admin = admin;
  return zv::Context::Background().WithValue(auth::kCallerKey, std::move(v));
}

// A version as a service hands it over: its repositories as (name, type,
// lead file path; each with a URL and a download count of 7), or none at all
// (nullopt: the paths come from the store).
using Path = std::tuple<std::string, std::string, std::string>;
inline std::shared_ptr<model::version::Model> Version(std::int64_t id, std::optional<std::vector<Path>> repos) {
  auto v = std::make_shared<model::version::Model>();
  v->Id = id;
  v->Name = "v" + std::to_string(id);
  v->Pkgid = "p";
  if (!repos) return v;
  v->Repos.emplace();
  for (auto& [name, type, lead] : *repos) {
    auto r = std::make_shared<model::version::repo::Model>();
    r->Name = name;
    r->Type = type;
    r->LeadFilePath = lead;
    r->Url = "http://repo/" + name;
    r->DownloadCount = 7;
    v->Repos->push_back(r);
  }
  return v;
}

class PathStore {
 public:
  // Fails the test (fatally) when the database cannot be opened.
  void Open() {
    auto db = metadata::testing::MigratedDatabase::Open(base::db::Dialect::kSqlite);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    harness_ = std::make_unique<db::daos::testing::DaoHarness<db::daos::fullpaths::FullPathDao>>(
        db_->bearer(), db::daos::fullpaths::NewFullPathDao);
  }
  // The DAO over the store (handed out once).
  std::shared_ptr<db::daos::fullpaths::FullPathDao> Dao() { return std::move(harness_->dao); }

  void Repo(std::int64_t id, const std::string& name, const std::string& type) {
    model::records::MetadataRepo r;
    r.Id = id;
    r.Name = name;
    r.Type = type;
    Insert(r);
  }
  void Package(std::int64_t id, const std::string& pkgid) {
    model::records::MetadataPackage p;
    p.Id = id;
    p.Pkgid = pkgid;
    p.Name = p.LowercaseName = pkgid;
    p.PackageType = "generic";
    Insert(p);
  }
  // A version of package `package` with a link per (repository id, lead
  // file path).
  void Version(std::int64_t id, std::int64_t package, const std::vector<std::pair<std::int64_t, std::string>>& links) {
    model::records::MetadataVersion v;
    v.Id = id;
    v.PackageId = package;
    v.Name = v.LowercaseName = std::to_string(id);
    Insert(v);
    for (const auto& [repo, path] : links) {
      model::records::MetadataVersionRepo l;
      l.Id = ++link_id_;
      l.VersionId = id;
      l.RepoId = repo;
      l.LeadFilePath = path;
      Insert(l);
    }
  }
  // A file named "f<id>", in version `version` (0: in none).
  void File(std::int64_t id, std::int64_t version) {
    model::records::MetadataFile f;
    f.Id = id;
    f.Name = "f" + std::to_string(id);
    f.Sha256 = f.Sha1 = f.Md5 = "x";
    Insert(f);
    if (version == 0) return;
    model::records::MetadataFileVersion fv;
    fv.Id = id;
    fv.FileId = id;
    fv.VersionId = version;
    Insert(fv);
  }

 private:
  template <class R>
  void Insert(const R& row) {
    db::daos::testing::InsertRow(zv::Context::Background(), *db_->bearer(), row);
  }

  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::unique_ptr<db::daos::testing::DaoHarness<db::daos::fullpaths::FullPathDao>> harness_;
  std::int64_t link_id_ = 0;
};

}  // namespace zv::metadata::services::filters::testing
