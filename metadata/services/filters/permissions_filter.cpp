#include "metadata/services/filters/permissions_filter.h"

#include <map>
#include <set>
#include <utility>

#include "accessclient/permissions_cache/custom_data/custom_data.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/services/auth/request_values.h"
#include "platform/format/format.h"

namespace zv::metadata::services::filters {
namespace {

namespace acl = ::zv::accessclient::permissions_cache;
using RepoModel = std::shared_ptr<model::version::repo::Model>;

struct Caller {
  bool admin = false;
  std::string user;
  std::vector<std::string> groups;
  bool user_permissions = false;
};

template <class T>
Filtered<T> Unchanged(const std::vector<T>& in) {
  Filtered<T> out;
  out.kept = in;
  out.positions.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out.positions.push_back(i);
  return out;
}

RepoModel PathModel(const std::string& name, const std::string& type, const std::optional<std::string>& lead) {
  auto r = std::make_shared<model::version::repo::Model>();
  r->Name = name;
  r->Type = type;
  r->LeadFilePath = lead.value_or("");
  return r;
}

bool HasNoRepos(const model::version::Model& v) { return !v.Repos || v.Repos->empty(); }
bool HasNoVersions(const model::package::Model& p) { return !p.Versions || p.Versions->empty(); }

class permissionsFilter final : public PermissionsFilter {
 public:
  permissionsFilter(std::shared_ptr<acl::Acl> a, std::shared_ptr<commons::log::Logger> log,
                    std::shared_ptr<db::daos::fullpaths::FullPathDao> dao)
      : acl_(std::move(a)), logger(std::move(log)), fullPathDao(std::move(dao)) {}

  bool IsAdmin(const zv::Context& ctx) override { return userAcl(ctx).admin; }

  Result<Filtered<VersionModel>> Versions(const zv::Context& ctx, const std::vector<VersionModel>& versions) override {
    if (versions.empty()) return Unchanged(versions);
    const Caller caller = userAcl(ctx);
    if (caller.admin) return Unchanged(versions);
    return versionsAs(ctx, caller, versions);
  }

  Result<Filtered<PackageModel>> Packages(const zv::Context& ctx, const std::vector<PackageModel>& packages) override {
    if (packages.empty()) return Unchanged(packages);
    const Caller caller = userAcl(ctx);
    if (caller.admin) return Unchanged(packages);
    std::vector<std::string> bare;
    for (const auto& p : packages) {
      if (HasNoVersions(*p)) bare.push_back(p->Pkgid);
    }
    std::map<std::string, VersionModel> dummies;  // by pkgid: the one dummy version
    if (!bare.empty()) {
      auto paths = fullPathDao->FindReposAndLeadPathsByPkgIds(ctx, bare);
      if (!paths) return Fail(paths.error());
      for (const auto& [pkgid, rows] : *paths) {
        auto v = std::make_shared<model::version::Model>();
        v->Name = "dummy-version";
        v->Pkgid = pkgid;
        v->Repos.emplace();
        for (const auto& row : rows) v->Repos->push_back(PathModel(row.RepoName, row.RepoType, row.LeadFilePath));
        dummies.emplace(pkgid, std::move(v));
      }
    }
    Filtered<PackageModel> out;
    for (std::size_t i = 0; i < packages.size(); ++i) {
      const auto& p = packages[i];
      std::vector<VersionModel> candidates;
      auto dummy = HasNoVersions(*p) ? dummies.find(p->Pkgid) : dummies.end();
      if (dummy != dummies.end()) {
        candidates.push_back(dummy->second);
      } else if (p->Versions) {
        candidates = *p->Versions;
      }
      auto kept = candidates.empty() ? Result<Filtered<VersionModel>>(Filtered<VersionModel>{})
                                     : versionsAs(ctx, caller, candidates);
      if (!kept) return Fail(kept.error());
      if (kept->kept.empty()) {
        out.dropped = true;
        continue;
      }
      auto copy = std::make_shared<model::package::Model>(*p);
      if (!HasNoVersions(*p)) copy->Versions = std::move(kept->kept);
      out.kept.push_back(std::move(copy));
      out.positions.push_back(i);
    }
    return out;
  }

  Result<Filtered<FileModel>> Files(const zv::Context& ctx, const std::vector<FileModel>& files) override {
    if (files.empty()) return Unchanged(files);
    const Caller caller = userAcl(ctx);
    if (caller.admin) return Unchanged(files);
    std::vector<std::int64_t> ids;
    ids.reserve(files.size());
    for (const auto& f : files) ids.push_back(f->Id);
    auto paths = fullPathDao->FindReposAndLeadPathsByFileIds(ctx, ids);
    if (!paths) return Fail(paths.error());
    std::vector<VersionModel> dummies;
    for (const auto& [file_id, rows] : *paths) {
      auto v = std::make_shared<model::version::Model>();
      v->Id = file_id;
      v->Name = "dummy";
      v->Repos.emplace();
      for (const auto& row : rows) v->Repos->push_back(PathModel(row.RepoName, row.RepoType, row.LeadFilePath));
      dummies.push_back(std::move(v));
    }
    std::set<std::int64_t> readable;
    if (!dummies.empty()) {
      auto kept = versionsAs(ctx, caller, dummies);
      if (!kept) return Fail(kept.error());
      for (const auto& v : kept->kept) readable.insert(v->Id);
    }
    Filtered<FileModel> out;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!readable.count(files[i]->Id)) {
        out.dropped = true;
        continue;
      }
      out.kept.push_back(std::make_shared<model::file::Model>(*files[i]));
      out.positions.push_back(i);
    }
    return out;
  }

  Result<Filtered<RepoRow>> Repos(const zv::Context& ctx, const std::vector<RepoRow>& rows) override {
    if (rows.empty()) return Unchanged(rows);
    const Caller caller = userAcl(ctx);
    if (caller.admin) return Unchanged(rows);
    Filtered<RepoRow> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      const std::string lead = row->LeadFilePath.value_or("");
      auto readable = canReadRepo(ctx, caller, *PathModel(row->Name, row->Type, row->LeadFilePath));
      if (!readable) {
        logger->Debugfc(ctx, "failed resolving permissions for repo '%s' with lead file path '%s'", row->Name, lead);
        return Fail(zv::Errorf("failed resolving read permissions for repo: %w", readable.error()));
      }
      if (!*readable) {
        out.dropped = true;
        continue;
      }
      out.kept.push_back(row);
      out.positions.push_back(i);
    }
    return out;
  }

 private:
  Caller userAcl(const zv::Context& ctx) {
    Caller c;
    if (const auth::CallerValues* caller = auth::CallerFrom(ctx)) {
      c.admin = caller->is_admin;
      c.user = caller->origin_user;
      c.groups = caller->user_groups;
      c.user_permissions = caller->user_permissions_apply;
    } else {
      logger->Warningfc(ctx, "Failed to extract username");
      logger->Warningfc(ctx, "Failed to read user's '%s' groups in token", c.user);
      logger->Warningfc(ctx, "Failed to read do user '%s' permissions apply in token - assuming no", c.user);
    }
    if (!c.admin) {
      auto admin = acl_ ? acl_->IsAdmin(ctx, c.user, c.user_permissions, c.groups)
                        : Result<bool>(Fail(Error("access control list not available")));
      if (!admin) {
        logger->Warningfc(ctx, "Failed to check if user '%s' is admin with error: (%v)", c.user, admin.error());
      } else {
        c.admin = *admin;
      }
    }
    return c;
  }

  Result<bool> canReadRepo(const zv::Context& ctx, const Caller& caller, const model::version::repo::Model& path) {
    auto [type, known] = acl::custom_data::ParseRepoType(path.Type);
    if (!known) {
      logger->Debugfc(ctx, "Failed to parse repo type '%v' - ignoring path", path.Type);
      return false;
    }
    if (!acl_) return Fail(Error("access control list not available"));
    acl::ResourceDetails res;
    res.Name = path.Name;
    res.Type = acl::ResourceType::REPO;
    res.RepoType = type;
    res.Paths = {path.LeadFilePath};
    return acl_->CanRead(ctx, caller.user, res, caller.user_permissions, caller.groups);
  }

  Result<Filtered<VersionModel>> versionsAs(const zv::Context& ctx, const Caller& caller,
                                            const std::vector<VersionModel>& versions) {
    std::vector<std::int64_t> bare;
    for (const auto& v : versions) {
      if (HasNoRepos(*v)) bare.push_back(v->Id);
    }
    std::map<std::int64_t, std::vector<RepoModel>> dummies;  // by version id: its stored paths
    if (!bare.empty()) {
      auto paths = fullPathDao->FindReposAndLeadPathsByVersionIds(ctx, bare);
      if (!paths) return Fail(paths.error());
      for (const auto& [id, rows] : *paths) {
        auto& list = dummies[id];
        for (const auto& row : rows) list.push_back(PathModel(row.RepoName, row.RepoType, row.LeadFilePath));
      }
    }
    Filtered<VersionModel> out;
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const auto& v = versions[i];
      const std::vector<RepoModel>* paths = nullptr;
      auto dummy = HasNoRepos(*v) ? dummies.find(v->Id) : dummies.end();
      if (dummy != dummies.end()) {
        paths = &dummy->second;
      } else if (v->Repos) {
        paths = &*v->Repos;
      }
      std::vector<RepoModel> readable;
      if (paths != nullptr) {
        for (const auto& p : *paths) {
          auto ok = canReadRepo(ctx, caller, *p);
          if (!ok) {
            logger->Debugfc(ctx,
                            "Failed to assert permission for version '%v' of package id '%v' with error %+v. "
                            "ignoring path.",
                            v->Name, v->Pkgid, ok.error());
            continue;
          }
          if (*ok) readable.push_back(p->Clone());
        }
      }
      if (readable.empty()) {
        out.dropped = true;
        continue;
      }
      auto copy = v->Clone();
      copy->Repos = std::move(readable);
      out.kept.push_back(std::move(copy));
      out.positions.push_back(i);
    }
    return out;
  }

  std::shared_ptr<acl::Acl> acl_;
  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<db::daos::fullpaths::FullPathDao> fullPathDao;
};

// Maps the kept models back to the rows they came from, by key.
template <class Row, class Model, class Key>
Filtered<Row> RowsOf(const std::vector<Row>& rows, const Filtered<Model>& kept, Key key_of_row) {
  Filtered<Row> out;
  out.dropped = kept.dropped;
  for (std::size_t i = 0; i < kept.kept.size(); ++i) {
    const std::size_t pos = kept.positions[i];
    if (pos < rows.size()) {
      out.kept.push_back(rows[pos]);
      out.positions.push_back(pos);
    }
  }
  (void)key_of_row;
  return out;
}

}  // namespace

std::shared_ptr<PermissionsFilter> NewPermissionsFilterWithLogger(std::shared_ptr<acl::Acl> a,
                                                                  std::shared_ptr<db::daos::fullpaths::FullPathDao> dao,
                                                                  std::shared_ptr<commons::log::Logger> logger) {
  return std::make_shared<permissionsFilter>(std::move(a), std::move(logger), std::move(dao));
}

std::shared_ptr<PermissionsFilter> NewPermissionsFilter(const AppContainer& container, std::shared_ptr<acl::Acl> a,
                                                        std::shared_ptr<db::daos::fullpaths::FullPathDao> dao) {
  return NewPermissionsFilterWithLogger(std::move(a), std::move(dao),
                                        container.Logger()->GetLogger("permissionsFilter"));
}

Filterer<std::shared_ptr<model::records::MetadataPackage>> NewPackageFilterer(std::shared_ptr<PermissionsFilter> filter) {
  return [filter](const zv::Context& ctx, const std::vector<std::shared_ptr<model::records::MetadataPackage>>& rows)
             -> Result<Filtered<std::shared_ptr<model::records::MetadataPackage>>> {
    std::vector<PackageModel> models;
    models.reserve(rows.size());
    for (const auto& r : rows) {
      models.push_back(model::package::FromDaoModel(*r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     std::nullopt, std::nullopt, std::nullopt));
    }
    auto kept = filter->Packages(ctx, models);
    if (!kept) return Fail(kept.error());
    return RowsOf(rows, *kept, 0);
  };
}

Filterer<std::shared_ptr<model::records::MetadataVersion>> NewVersionFilterer(std::shared_ptr<PermissionsFilter> filter) {
  return [filter](const zv::Context& ctx, const std::vector<std::shared_ptr<model::records::MetadataVersion>>& rows)
             -> Result<Filtered<std::shared_ptr<model::records::MetadataVersion>>> {
    std::vector<VersionModel> models;
    models.reserve(rows.size());
    for (const auto& r : rows) {
      models.push_back(model::version::FromDaoModel(*r, "", nullptr, nullptr, nullptr, nullptr, std::nullopt,
                                                     std::nullopt, nullptr, std::nullopt, std::nullopt));
    }
    auto kept = filter->Versions(ctx, models);
    if (!kept) return Fail(kept.error());
    return RowsOf(rows, *kept, 0);
  };
}

Filterer<std::shared_ptr<model::records::CompoundFileTarget>> NewFileFilterer(std::shared_ptr<PermissionsFilter> filter) {
  return [filter](const zv::Context& ctx, const std::vector<std::shared_ptr<model::records::CompoundFileTarget>>& rows)
             -> Result<Filtered<std::shared_ptr<model::records::CompoundFileTarget>>> {
    std::vector<FileModel> models;
    models.reserve(rows.size());
    for (const auto& r : rows) {
      auto f = std::make_shared<model::file::Model>();
      f->Id = r->Id;
      f->Name = r->Name;
      f->Sha256 = r->Sha256;
      f->Sha1 = r->Sha1;
      f->Md5 = r->Md5;
      f->IsLead = r->IsLead;
      f->Length = r->Length;
      f->MimeType = r->MimeType.value_or("");
      f->Arch = r->Arch.value_or("");
      f->Dist = r->Dist.value_or("");
      f->Compiler = r->Compiler.value_or("");
      f->CompilerVersion = r->CompilerVersion.value_or("");
      models.push_back(std::move(f));
    }
    auto kept = filter->Files(ctx, models);
    if (!kept) return Fail(kept.error());
    return RowsOf(rows, *kept, 0);
  };
}

}  // namespace zv::metadata::services::filters
