// The GraphQL API over a migrated database: every DAO, the loaders, the root
// resolver and the handler built as the program wires them, a permission
// filter whose callers are set per test, a statement counter, and helpers
// that seed rows and post queries through the handler.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/rest/handler_context.h"
#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/db/daos/files/files_dao.h"
#include "metadata/db/daos/files/qualifiers_targets_dao.h"
#include "metadata/db/daos/id_generator.h"
#include "metadata/db/daos/links/links_daos.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/packages/properties_daos.h"
#include "metadata/db/daos/packages/stats_dao.h"
#include "metadata/db/daos/relations/files_versions.h"
#include "metadata/db/daos/repos/repos_dao.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/db/daos/versions/properties_daos.h"
#include "metadata/db/daos/versions/stats_dao.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/graphql/handler.h"
#include "metadata/services/auth/request_values.h"
#include "metadata/testing/migrated_database.h"
#include "metadata/testing/recording_bearer.h"
#include "platform/http/testing/recorder.h"

namespace zv::metadata::graphql::testing {

namespace models = ::zv::metadata::model::records;
namespace filters = ::zv::metadata::services::filters;
using base::db::Dialect;

// Permissions decided by a predicate on package ids: a version is readable
// when its package is, a file when its id is, a repository link when its
// repository name does not start with "secret". Administrators (the
// request value is_admin) read everything.
class IdPermissions final : public filters::PermissionsFilter {
 public:
  std::function<bool(std::int64_t package_id)> readable = [](std::int64_t) { return true; };

  bool IsAdmin(const zv::Context& ctx) override {
    const auto* caller = services::auth::CallerFrom(ctx);
    return caller != nullptr && caller->is_admin;
  }
  Result<filters::Filtered<filters::PackageModel>> Packages(const zv::Context& ctx,
                                                            const std::vector<filters::PackageModel>& in) override {
    return Keep(ctx, in, [&](const auto& p) { return readable(PackageIdOf(p->Pkgid)); });
  }
  Result<filters::Filtered<filters::VersionModel>> Versions(const zv::Context& ctx,
                                                            const std::vector<filters::VersionModel>& in) override {
    return Keep(ctx, in, [&](const auto& v) { return readable(PackageOfVersion(v->Id)); });
  }
  Result<filters::Filtered<filters::FileModel>> Files(const zv::Context& ctx,
                                                      const std::vector<filters::FileModel>& in) override {
    return Keep(ctx, in, [&](const auto& f) { return readable(f->Id); });
  }
  Result<filters::Filtered<filters::RepoRow>> Repos(const zv::Context& ctx,
                                                    const std::vector<filters::RepoRow>& in) override {
    return Keep(ctx, in, [](const auto& r) { return r->Name.rfind("secret", 0) != 0; });
  }

  // Packages are seeded with pkgid "p<id>", versions with id = package id *
  // 1000 + n.
  static std::int64_t PackageIdOf(const std::string& pkgid) { return std::stoll(pkgid.substr(1)); }
  static std::int64_t PackageOfVersion(std::int64_t version_id) { return version_id / 1000; }

 private:
  template <class T, class P>
  Result<filters::Filtered<T>> Keep(const zv::Context& ctx, const std::vector<T>& in, P keep) {
    filters::Filtered<T> out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (IsAdmin(ctx) || keep(in[i])) {
        out.kept.push_back(in[i]);
        out.positions.push_back(i);
      } else {
        out.dropped = true;
      }
    }
    return out;
  }
};

// An answer of the handler.
struct Answer {
  int status = 0;
  std::string content_type;
  nlohmann::json body;
  std::string text;
};

class Api {
 public:
  // Fails the calling test (fatally) when the database cannot be opened.
  void Open(Dialect dialect, model::Config config = {},
            platform::graphql::LoaderOptions loader_options = {}) {
    auto db = metadata::testing::MigratedDatabase::Open(dialect);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    recording = std::make_shared<metadata::testing::RecordingDatabaseBearer>(db_->bearer());
    loggers = std::make_shared<base::db::testing::RecordingLoggerBearer>();
    AppContainer::Bearers b;
    b.database = recording;
    b.logger = loggers;
    b.config = std::make_shared<base::db::testing::FixedConfigBearer>(std::move(config), "");
    container = std::make_shared<AppContainer>(zv::Context::Background(), std::move(b));
    const AppContainer& c = *container;
    std::shared_ptr<db::storage::common::IdGenerator> ids = db::storage::common::NewIdGenerator(c, 1, 10);

    namespace d = ::zv::metadata::db::daos;
    LoaderDaos l;
    l.filesDao = d::relations::NewFilesVersionsDao(c);
    l.fileQualifiersDao = d::files::NewFileQualifiersDao(c);
    l.pkgLicensesDao = d::links::NewPackageLicensesDao(c);
    l.pkgStatsDao = d::packages::NewPackageStatsDao(c);
    l.pkgSourcesDao = d::links::NewPackageInfoSourcesDao(c);
    l.pkgTagsDao = d::packages::NewPackageTagsDao(c, ids);
    l.propertiesDao = d::packages::NewPackageUserPropertiesDao(c, ids);
    l.vulnsSummaryDao = d::packages::NewPackageVulnsSummaryDao(c);
    l.pkgQualifiersDao = d::packages::NewPackageQualifiersDao(c, ids);
    l.versionsDao = d::versions::NewVersionDao(c);
    l.statsDao = d::versions::NewVersionStatsDao(c);
    l.tagsDao = d::versions::NewVersionTagsDao(c, ids);
    l.versionPropertiesDao = d::versions::NewVersionUserPropertiesDao(c, ids);
    l.versionQualifiersDao = d::versions::NewVersionQualifiersDao(c, ids);
    l.versionLicensesDao = d::links::NewVersionLicensesDao(c);
    l.versionReposDao = d::repos::NewVersionReposDao(c);
    l.versionContributorsDao = d::links::NewVersionContributorsDao(c);
    l.versionVulnsSummaryDao = d::versions::NewVersionVulnsSummaryDao(c);
    l.packagesDao = d::packages::NewPackageDao(c);
    permissions = std::make_shared<IdPermissions>();
    auto root = std::make_shared<const Resolver>(c, l.packagesDao, l.versionsDao, d::files::NewFileDao(c), permissions);
    factory = std::make_shared<const GraphqlDataLoaderFactory>(container, std::move(l), std::move(loader_options));
    auto handler = NewGraphqlHandler(container, root, permissions, factory);
    ASSERT_TRUE(handler.has_value()) << handler.error().Text();
    this->handler = std::move(*handler);
  }

  // Posts `body` as it stands to `target`, as an administrator unless told.
  Answer PostRaw(const std::string& body, bool admin = true, const std::string& target = "/api/v1/query") {
    auto request = platform::http::testing::MakeRequest("POST", target, {{"Content-Type", "application/json"}}, body);
    request.Values().Set(std::string(services::auth::kIsAdmin), admin);
    services::auth::CallerValues caller;
    caller.is_admin = admin;
    caller.origin_user = admin ? "root" : "user";
    request.SetContext(zv::Context::Background().WithValue(services::auth::kCallerKey, std::move(caller)));
    platform::http::testing::ResponseRecorder w;
    auto c = commons::rest::NewHandlerContext(w, request);
    handler->Query(*c);
    return Read(w);
  }
  // Posts {"query": query, "variables": variables}.
  Answer Post(const std::string& query, nlohmann::json variables = nullptr, bool admin = true) {
    nlohmann::json body = {{"query", query}};
    if (!variables.is_null()) body["variables"] = std::move(variables);
    return PostRaw(body.dump(), admin);
  }
  Answer GetPage() {
    auto request = platform::http::testing::MakeRequest("GET", "/api/v1/query/graphiql");
    platform::http::testing::ResponseRecorder w;
    auto c = commons::rest::NewHandlerContext(w, request);
    handler->GraphIql(*c);
    return Read(w);
  }

  // Seeding. Times are epoch milliseconds.
  void Package(std::int64_t id, const std::string& name, const std::string& type = "npm",
               std::int64_t created = 1000, std::optional<std::string> latest = std::nullopt) {
    models::MetadataPackage p;
    p.Id = id;
    p.Pkgid = "p" + std::to_string(id);
    p.Name = name;
    p.LowercaseName = name;
    p.PackageType = type;
    p.Created = created;
    p.Modified = created;
    p.LatestVersionName = std::move(latest);
    p.BaseModelComplete = true;
    Insert(p);
  }
  void Version(std::int64_t id, std::int64_t package, const std::string& name,
               std::optional<std::int64_t> size = std::nullopt, bool complete = true) {
    models::MetadataVersion v;
    v.Id = id;
    v.PackageId = package;
    v.Name = v.LowercaseName = name;
    v.Created = v.Modified = 2000 + id;
    v.Ordinal = id;
    v.VersionSize = size;
    v.BaseModelComplete = complete;
    Insert(v);
  }
  void PackageTag(std::int64_t package, const std::string& tag) {
    models::MetadataPackageTag t;
    t.Id = ++next_id_;
    t.PackageId = package;
    t.Value = tag;
    Insert(t);
  }
  void PackageLicense(std::int64_t package, const std::string& name) {
    models::MetadataPackageLicense l;
    l.Id = ++next_id_;
    l.PackageId = package;
    l.Name = name;
    l.Source = "scan";
    l.Modified = 5000;
    Insert(l);
  }
  void License(const std::string& name, std::optional<std::string> description) {
    models::MetadataLicense l;
    l.Id = ++next_id_;
    l.Name = name;
    l.Description = std::move(description);
    Insert(l);
  }
  void VersionLicense(std::int64_t version, const std::string& name) {
    models::MetadataVersionLicense l;
    l.Id = ++next_id_;
    l.VersionId = version;
    l.Name = name;
    l.Source = "scan";
    l.Modified = 5000;
    Insert(l);
  }
  void File(std::int64_t id, std::int64_t version, const std::string& name, std::int64_t length = 10,
            const std::string& sha256 = "ab00", std::optional<std::int64_t> target = std::nullopt) {
    models::MetadataFile f;
    f.FileTargetId = target;
    f.Id = id;
    f.Name = name;
    f.Sha256 = sha256;
    f.Sha1 = "s1";
    f.Md5 = "m5";
    f.Length = length;
    Insert(f);
    if (version == 0) return;
    models::MetadataFileVersion fv;
    fv.Id = ++next_id_;
    fv.FileId = id;
    fv.VersionId = version;
    Insert(fv);
  }
  void Target(std::int64_t id, const std::string& arch) {
    models::MetadataFileTarget t;
    t.Id = id;
    t.Arch = arch;
    Insert(t);
  }
  void Repo(std::int64_t id, const std::string& name) {
    models::MetadataRepo r;
    r.Id = id;
    r.Name = name;
    r.Type = "local";
    Insert(r);
  }
  void VersionRepo(std::int64_t version, std::int64_t repo, std::optional<std::string> lead) {
    models::MetadataVersionRepo l;
    l.Id = ++next_id_;
    l.VersionId = version;
    l.RepoId = repo;
    l.LeadFilePath = std::move(lead);
    Insert(l);
  }
  void PackageStats(std::int64_t package, std::int64_t downloads) {
    models::MetadataPackageStats s;
    s.PackageId = package;
    s.DownloadCount = downloads;
    s.FollowerCount = 1;
    Insert(s);
  }
  template <class R>
  void Insert(const R& row) {
    db::daos::testing::InsertRow(zv::Context::Background(), *db_->bearer(), row);
  }
  // Runs `sql` on the database directly.
  void Execute(const std::string& sql) {
    auto n = db_->bearer()->ExecuteStatement(zv::Context::Background(), sql, {});
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }

  std::shared_ptr<metadata::testing::RecordingDatabaseBearer> recording;
  std::shared_ptr<base::db::testing::RecordingLoggerBearer> loggers;
  std::shared_ptr<AppContainer> container;
  std::shared_ptr<IdPermissions> permissions;
  std::shared_ptr<const GraphqlDataLoaderFactory> factory;
  std::shared_ptr<GraphqlHandler> handler;

 private:
  static Answer Read(platform::http::testing::ResponseRecorder& w) {
    Answer a;
    a.status = w.StatusCode();
    a.content_type = w.Headers().Get("Content-Type");
    a.text = w.Body();
    a.body = nlohmann::json::parse(w.Body(), nullptr, false);
    return a;
  }

  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::int64_t next_id_ = 100000;
};

}  // namespace zv::metadata::graphql::testing
