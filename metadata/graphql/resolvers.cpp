#include "metadata/graphql/resolvers.h"

#include <fmt/format.h>
#include <limits>
#include <utility>

#include "metadata/base/config_bearer.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/graphql/dataloaders.h"
#include "metadata/graphql/filters.h"
#include "metadata/model/common/datetime.h"

namespace zv::metadata::graphql {
namespace {

namespace pg = ::zv::platform::graphql;
using pg::FieldResult;
using pg::List;
using pg::Record;
using pg::ResolveParams;
using pg::Value;

Value Opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value Text(const std::optional<std::string>& v) { return Value(v.value_or("")); }

template <class T>
const T& Parent(const ResolveParams& p) {
  const T* node = p.parent.As<T>();
  if (node == nullptr) throw std::logic_error("resolver called on a parent of another type");
  return *node;
}

// The parent node itself, for continuations that outlive the call.
template <class T>
std::shared_ptr<const T> Shared(const ResolveParams& p) {
  Parent<T>(p);  // refuses a parent of another type
  return std::static_pointer_cast<const T>(p.parent.AsObject());
}

// A future of `fn` applied to the loader's value; the loader's error as it is.
template <class V, class F>
pg::Future<Result<Value>> Then(const pg::Future<Result<V>>& f, F fn) {
  return f.Then([fn = std::move(fn)](const Result<V>& r) -> Result<Value> {
    if (!r) return Fail(r.error());
    return fn(*r);
  });
}

// As Then, with `fn` run on `pool`: it may block (permission checks), which
// the loaders' threads must not.
template <class V, class F>
pg::Future<Result<Value>> ThenOnPool(const std::shared_ptr<pg::TaskPool>& pool, const pg::Future<Result<V>>& f, F fn) {
  pg::Promise<Result<Value>> promise;
  auto out = promise.GetFuture();
  f.OnReady([pool, promise, fn = std::move(fn)](const Result<V>& r) mutable {
    if (!r) return promise.Set(Fail(r.error()));
    auto job = [promise, fn, value = *r]() mutable {
      try {
        promise.Set(fn(value));
      } catch (const std::exception& e) {
        promise.Set(Fail(Error(std::string("resolver failed: ") + e.what())));
      }
    };
    if (!pool->Run(std::move(job))) promise.Set(Fail(Error("resolver pool is unavailable", ErrorKind::kUnavailable)));
  });
  return out;
}

Value LicensesOf(const std::vector<model::records::CompoundLicensePackageLicense>& rows) {
  List out;
  for (const auto& r : rows) {
    out.emplace_back(Record{{"name", Value(r.Name)},
                            {"description", Text(r.Description)},
                            {"url", Text(r.Url)},
                            {"modified", Value(TimeText(r.Modified))},
                            {"source", Value(r.Source)}});
  }
  return Value(std::move(out));
}

Value LicensesOf(const std::vector<model::records::CompoundLicenseVersionLicense>& rows) {
  List out;
  for (const auto& r : rows) {
    out.emplace_back(Record{{"name", Value(r.Name)},
                            {"description", Opt(r.Description)},
                            {"url", Opt(r.Url)},
                            {"modified", Value(TimeText(r.Modified))},
                            {"source", Value(r.Source)}});
  }
  return Value(std::move(out));
}

template <class Row>
Value NameValues(const std::vector<Row>& rows) {
  List out;
  for (const auto& r : rows) out.emplace_back(Record{{"name", Value(r.Name)}, {"value", Text(r.Value)}});
  return Value(std::move(out));
}

template <class Row>
Value Tags(const std::vector<Row>& rows) {
  List out;
  for (const auto& r : rows) out.emplace_back(r.Value);
  return Value(std::move(out));
}

template <class Row>
Value Vulns(const std::optional<Row>& row) {
  auto n = [&](std::int64_t Row::*m) { return Value(row ? static_cast<std::int64_t>(SaturateInt32((*row).*m)) : 0); };
  return Record{{"high", n(&Row::High)},   {"medium", n(&Row::Medium)},   {"low", n(&Row::Low)},
                {"info", n(&Row::Info)},   {"unknown", n(&Row::Unknown)}, {"skipped", n(&Row::Skipped)}};
}

Value Node(std::shared_ptr<const pg::Object> o) { return Value(std::move(o)); }

// The converted filter argument of a nested versions field.
Result<db::daos::versions::VersionSearchFilter> NestedVersionFilter(const ResolveParams& p, std::int64_t limit) {
  const Value filter = p.args.Get("filter");
  Record empty;
  return SearchVersionFilterToDao(VersionFilterFrom(filter.kind() == Value::Kind::kRecord ? filter.AsRecord() : empty),
                                  std::nullopt, limit);
}

// The key of a list of version nodes of the `owner` ("package" or "file")
// row `id` under `filter`.
std::string NodeListKey(const char* owner, std::int64_t id, const db::daos::versions::VersionSearchFilter& filter) {
  return std::string(owner) + ":" +
         IdWithFilterKey{{id}, std::make_shared<const db::daos::versions::VersionSearchFilter>(filter)}.String();
}

// The readable versions of `rows` as nodes, each with `package` (or none).
Result<Value> VersionNodes(const zv::Context& ctx, const std::vector<model::records::MetadataVersion>& rows,
                           std::int64_t max_page_size, const std::shared_ptr<const PackageNode>& package) {
  std::vector<std::shared_ptr<model::records::MetadataVersion>> entries;
  entries.reserve(rows.size());
  for (const auto& r : rows) entries.push_back(std::make_shared<model::records::MetadataVersion>(r));
  auto kept = services::filters::NewVersionFilterer(ExtractLoaders(ctx).permissions)(ctx, entries);
  if (!kept) return Fail(kept.error());
  List out;
  for (const auto& v : kept->kept) {
    out.emplace_back(Node(std::make_shared<VersionNode>(newVersionBase(*v), v->Id, v->PackageId, max_page_size, package)));
  }
  return Value(std::move(out));
}

void BindPackage(pg::SchemaBuilder& b, const std::shared_ptr<pg::TaskPool>& pool) {
  b.Resolve("Package", "versionsCount", [](const ResolveParams& p) -> FieldResult {
    auto f = ExtractLoaders(p.context).versions->LoadVersionsCountByPackageId(p.context, Parent<PackageNode>(p).dbId);
    return Then(f, [](std::int32_t n) -> Result<Value> { return Value(static_cast<std::int64_t>(n)); });
  });
  b.Resolve("Package", "licenses", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).package_licenses->Load(p.context, Parent<PackageNode>(p).dbId),
                [](const auto& rows) -> Result<Value> { return LicensesOf(rows); });
  });
  b.Resolve("Package", "properties", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).package_properties->Load(p.context, Parent<PackageNode>(p).dbId),
                [](const auto& rows) -> Result<Value> { return NameValues(rows); });
  });
  b.Resolve("Package", "qualifiers", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).package_qualifiers->Load(p.context, Parent<PackageNode>(p).dbId),
                [](const auto& rows) -> Result<Value> { return NameValues(rows); });
  });
  b.Resolve("Package", "sources", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).package_sources->Load(p.context, Parent<PackageNode>(p).dbId),
                [](const auto& rows) -> Result<Value> {
                  List out;
                  for (const auto& r : rows) {
                    out.emplace_back(Record{{"name", Value(r.Name)},
                                            {"url", Value(r.Url)},
                                            {"modified", Value(TimeText(r.Modified))}});
                  }
                  return Value(std::move(out));
                });
  });
  b.Resolve("Package", "tags", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).package_tags->Load(p.context, Parent<PackageNode>(p).dbId),
                [](const auto& rows) -> Result<Value> { return Tags(rows); });
  });
  b.Resolve("Package", "stats", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).package_stats->Load(p.context, Parent<PackageNode>(p).dbId),
                [](const std::optional<model::records::MetadataPackageStats>& row) -> Result<Value> {
                  return Value(Record{
                      {"downloads", Value(static_cast<std::int64_t>(SaturateInt32(row ? row->DownloadCount : 0)))},
                      {"followers", Value(static_cast<std::int64_t>(SaturateInt32(row ? row->FollowerCount : 0)))}});
                });
  });
  b.Resolve("Package", "vulnerabilities", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).package_vulnerability_summary->Load(p.context, Parent<PackageNode>(p).dbId),
                [](const auto& row) -> Result<Value> { return Vulns(row); });
  });
  b.Resolve("Package", "versions", [pool](const ResolveParams& p) -> FieldResult {
    const auto& loaders = ExtractLoaders(p.context);
    auto node = Shared<PackageNode>(p);
    auto filter = NestedVersionFilter(p, node->maxPageSize);
    if (!filter) return filter.error();
    auto ctx = p.context;
    // One list per package and filter, however often the document reaches
    // the package (as a version's package, within a version's package...).
    return loaders.node_lists->Get(NodeListKey("package", node->dbId, *filter), [&] {
      return ThenOnPool(pool, loaders.versions->LoadVersionsByPackageId(p.context, node->dbId, *filter),
                        [ctx, node](const std::vector<model::records::MetadataVersion>& rows) {
                          return VersionNodes(ctx, rows, node->maxPageSize, node);
                        });
    });
  });
}

void BindVersion(pg::SchemaBuilder& b, const std::shared_ptr<pg::TaskPool>& pool) {
  b.Resolve("Version", "licenses", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).version_licenses->Load(p.context, Parent<VersionNode>(p).dbId),
                [](const auto& rows) -> Result<Value> { return LicensesOf(rows); });
  });
  b.Resolve("Version", "properties", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).version_properties->Load(p.context, Parent<VersionNode>(p).dbId),
                [](const auto& rows) -> Result<Value> { return NameValues(rows); });
  });
  b.Resolve("Version", "qualifiers", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).version_qualifiers->Load(p.context, Parent<VersionNode>(p).dbId),
                [](const auto& rows) -> Result<Value> { return NameValues(rows); });
  });
  b.Resolve("Version", "tags", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).version_tags->Load(p.context, Parent<VersionNode>(p).dbId),
                [](const auto& rows) -> Result<Value> { return Tags(rows); });
  });
  b.Resolve("Version", "stats", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).version_stats->Load(p.context, Parent<VersionNode>(p).dbId),
                [](const std::optional<model::records::MetadataVersionStats>& row) -> Result<Value> {
                  return Value(Record{
                      {"downloadCount", Value(static_cast<std::int64_t>(SaturateInt32(row ? row->DownloadCount : 0)))}});
                });
  });
  b.Resolve("Version", "vulnerabilities", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).version_vulnerability_summary->Load(p.context, Parent<VersionNode>(p).dbId),
                [](const auto& row) -> Result<Value> { return Vulns(row); });
  });
  b.Resolve("Version", "contributors", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).version_contributors->Load(p.context, Parent<VersionNode>(p).dbId),
                [](const auto& rows) -> Result<Value> {
                  List out;
                  for (const auto& r : rows) {
                    out.emplace_back(Record{{"name", Value(r.Name)},
                                            {"type", Value(r.Type)},
                                            {"email", Opt(r.Email)},
                                            {"url", Opt(r.Url)}});
                  }
                  return Value(std::move(out));
                });
  });
  b.Resolve("Version", "files", [](const ResolveParams& p) -> FieldResult {
    const std::int64_t max_page_size = Parent<VersionNode>(p).maxPageSize;
    return Then(ExtractLoaders(p.context).files->Load(p.context, Parent<VersionNode>(p).dbId),
                [max_page_size](const std::vector<model::records::CompoundFileVersionFileTarget>& rows) -> Result<Value> {
                  List out;
                  for (const auto& r : rows) {
                    fileBase base{r.Name,     r.Md5,  r.Sha1, r.Sha256, r.IsLead, std::to_string(r.Length),
                                  r.MimeType, r.Arch, r.Dist, r.Compiler, r.CompilerVersion};
                    out.emplace_back(Node(std::make_shared<FileNode>(r.FileId, std::move(base), max_page_size)));
                  }
                  return Value(std::move(out));
                });
  });
  b.Resolve("Version", "repos", [pool](const ResolveParams& p) -> FieldResult {
    auto ctx = p.context;
    return ThenOnPool(pool, ExtractLoaders(p.context).version_repos->Load(p.context, Parent<VersionNode>(p).dbId),
                      [ctx](const std::vector<model::records::CompoundRepoVersionRepo>& rows) -> Result<Value> {
                        std::vector<services::filters::RepoRow> entries;
                        for (const auto& r : rows) entries.push_back(std::make_shared<model::records::CompoundRepoVersionRepo>(r));
                        auto kept = ExtractLoaders(ctx).permissions->Repos(ctx, entries);
                        if (!kept) return Fail(kept.error());
                        List out;
                        for (const auto& r : kept->kept) {
                          out.emplace_back(Record{{"name", Value(r->Name)},
                                                  {"url", Text(r->Url)},
                                                  {"type", Value(r->Type)},
                                                  {"leadFilePath", Opt(r->LeadFilePath)}});
                        }
                        return Value(std::move(out));
                      });
  });
  b.Resolve("Version", "package", [](const ResolveParams& p) -> FieldResult {
    auto node = Shared<VersionNode>(p);
    if (auto known = node->Package()) return Node(known);
    return Then(ExtractLoaders(p.context).packages->Load(p.context, node->pkgId),
                [node](const model::records::MetadataPackage& row) -> Result<Value> {
                  return Node(node->KeepPackage(
                      std::make_shared<PackageNode>(newPackageBase(row), node->pkgId, node->maxPageSize)));
                });
  });
}

void BindFile(pg::SchemaBuilder& b, const std::shared_ptr<pg::TaskPool>& pool) {
  b.Resolve("File", "qualifiers", [](const ResolveParams& p) -> FieldResult {
    return Then(ExtractLoaders(p.context).file_qualifiers->Load(p.context, Parent<FileNode>(p).dbId),
                [](const auto& rows) -> Result<Value> { return NameValues(rows); });
  });
  b.Resolve("File", "versions", [pool](const ResolveParams& p) -> FieldResult {
    const FileNode& node = Parent<FileNode>(p);
    auto filter = NestedVersionFilter(p, node.maxPageSize);
    if (!filter) return filter.error();
    auto ctx = p.context;
    const std::int64_t max_page_size = node.maxPageSize;
    const auto& loaders = ExtractLoaders(p.context);
    return loaders.node_lists->Get(NodeListKey("file", node.dbId, *filter), [&] {
      return ThenOnPool(pool, loaders.versions->LoadVersionsByFileId(p.context, node.dbId, *filter),
                        [ctx, max_page_size](const std::vector<model::records::MetadataVersion>& rows) {
                          return VersionNodes(ctx, rows, max_page_size, nullptr);
                        });
    });
  });
}

// "Time": RFC 3339 texts in; epoch milliseconds for the filters.
pg::ScalarHooks TimeHooks() {
  pg::ScalarHooks h;
  h.serialize = [](const Value& v) -> Result<nlohmann::ordered_json> {
    if (v.kind() != Value::Kind::kString) return Fail(Error("Time cannot represent a non-text value"));
    return nlohmann::ordered_json(v.AsString());
  };
  h.parse = [](const Value& v) -> Result<Value> {
    if (v.kind() != Value::Kind::kString) return Fail(Error("Time must be an RFC 3339 text"));
    auto t = model::common::ParseRfc3339(v.AsString());
    if (!t) return Fail(t.error());
    return Value(model::common::ToUnixMillis(*t));
  };
  return h;
}

// The longest pattern: escaped, it stays within what every engine reads in
// one LIKE (SQLite: 50,000 bytes).
constexpr std::size_t kMaxPatternBytes = 10000;

pg::ScalarHooks PatternHooks() {
  pg::ScalarHooks h;
  h.serialize = [](const Value& v) -> Result<nlohmann::ordered_json> { return v.ToJson(); };
  h.parse = [](const Value& v) -> Result<Value> {
    if (v.kind() != Value::Kind::kString) return Fail(Error("a pattern must be a text"));
    if (v.AsString().size() > kMaxPatternBytes) {
      return Fail(Error(fmt::format("a pattern is at most {} bytes", kMaxPatternBytes)));
    }
    return v;
  };
  return h;
}

std::int64_t PositiveOr(std::int64_t v, std::int64_t fallback) { return v > 0 ? v : fallback; }

}  // namespace

std::string TimeText(std::int64_t unix_millis) {
  return model::common::FormatRfc3339(model::common::FromUnixMillis(unix_millis));
}

std::int32_t SaturateInt32(std::int64_t n) {
  if (n > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (n < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(n);
}

packageBase newPackageBase(const model::records::MetadataPackage& row) {
  return packageBase{row.Name,   row.PackageType,        row.Created,          row.Modified,
                     row.VcsUrl, row.IssuesUrl, row.TrimmedDescription, row.LatestVersionName};
}

versionBase newVersionBase(const model::records::MetadataVersion& row) {
  return versionBase{row.Name, row.Modified, row.Created, row.VersionSize ? std::to_string(*row.VersionSize) : ""};
}

fileBase newFileBase(const model::records::CompoundFileTarget& row) {
  return fileBase{row.Name,     row.Md5,  row.Sha1, row.Sha256,   row.IsLead,       std::to_string(row.Length),
                  row.MimeType, row.Arch, row.Dist, row.Compiler, row.CompilerVersion};
}

std::optional<Value> PackageNode::Member(std::string_view name) const {
  if (name == "name") return Value(base.Name);
  if (name == "packageType") return Value(base.PackageType);
  if (name == "created") return Value(TimeText(base.Created));
  if (name == "modified") return Value(TimeText(base.Modified));
  if (name == "vcsUrl") return Opt(base.VcsUrl);
  if (name == "issuesUrl") return Opt(base.IssuesUrl);
  if (name == "description") return Opt(base.Description);
  if (name == "latestVersion") return Opt(base.LatestVersion);
  return std::nullopt;
}

std::optional<Value> VersionNode::Member(std::string_view name) const {
  if (name == "name") return Value(base.Name);
  if (name == "size") return Value(base.Size);
  if (name == "created") return Value(TimeText(base.Created));
  if (name == "modified") return Value(TimeText(base.Modified));
  return std::nullopt;
}

std::shared_ptr<const PackageNode> VersionNode::Package() const {
  std::lock_guard lk(mu_);
  return package_;
}

std::shared_ptr<const PackageNode> VersionNode::KeepPackage(std::shared_ptr<const PackageNode> package) const {
  std::lock_guard lk(mu_);
  if (!package_) package_ = std::move(package);
  return package_;
}

std::optional<Value> FileNode::Member(std::string_view name) const {
  if (name == "name") return Value(base.Name);
  if (name == "md5") return Value(base.Md5);
  if (name == "sha1") return Value(base.Sha1);
  if (name == "sha256") return Value(base.Sha256);
  if (name == "lead") return Value(base.Lead);
  if (name == "size") return Value(base.Size);
  if (name == "mimeType") return Opt(base.MimeType);
  if (name == "targetArch") return Opt(base.TargetArch);
  if (name == "targetDist") return Opt(base.TargetDist);
  if (name == "targetCompiler") return Opt(base.TargetCompiler);
  if (name == "targetCompilerVersion") return Opt(base.TargetCompilerVersion);
  return std::nullopt;
}

Resolver::Resolver(const AppContainer& container, std::shared_ptr<db::daos::packages::PackagesDao> packages,
                   std::shared_ptr<db::daos::versions::VersionsDao> versions,
                   std::shared_ptr<db::daos::files::FilesDao> files,
                   std::shared_ptr<services::filters::PermissionsFilter> permissions)
    : logger_(container.Logger()->GetLogger("graphql_resolver")),
      packagesDao_(std::move(packages)),
      versionsDao_(std::move(versions)),
      filesDao_(std::move(files)),
      packageFilterer_(services::filters::NewPackageFilterer(permissions)),
      versionFilterer_(services::filters::NewVersionFilterer(permissions)),
      fileFilterer_(services::filters::NewFileFilterer(permissions)) {
  auto config = container.Config()->Get();
  maxPageSize_ = PositiveOr(config->Api.Pagination.MaxPageSize, 200);
  maxPaginationFetchCount_ = PositiveOr(config->PermissionFilter.MaximumCountFetches, 20);
}

namespace {

// The page fetch over a converted filter: limit and offset set when positive.
template <class Row, class Filter, class Find>
services::filters::PageFinder<Row> Fetcher(Filter filter, Find find) {
  return [filter = std::move(filter), find = std::move(find)](const zv::Context& ctx, std::int64_t limit,
                                                              std::int64_t offset) -> Result<std::vector<Row>> {
    Filter f = filter;
    if (limit > 0) f.Limit = limit;
    if (offset > 0) f.Offset = offset;
    auto rows = find(ctx, f);
    if (!rows) return Fail(rows.error());
    std::vector<Row> out;
    out.reserve(rows->size());
    for (auto& r : *rows) out.push_back(std::make_shared<typename Row::element_type>(std::move(r)));
    return out;
  };
}

// A DAO's FindByFilter as a function.
template <class Dao>
auto FindOf(std::shared_ptr<Dao> dao) {
  return [dao](const zv::Context& c, const auto& f) { return dao->FindByFilter(c, f); };
}

const Record& FilterArg(const Record& args) {
  static const Record kEmpty;
  const Value* f = args.Find("filter");
  return f != nullptr && f->kind() == Value::Kind::kRecord ? f->AsRecord() : kEmpty;
}

}  // namespace

Result<Value> Resolver::Packages(const zv::Context& ctx, const Record& args) const {
  auto filter = SearchPackageFilterToDao(PackageFilterFrom(FilterArg(args)), OrderMember(args, "orderBy"), maxPageSize_);
  if (!filter) return Fail(filter.error());
  const std::int64_t max = maxPageSize_;
  return Page<std::shared_ptr<model::records::MetadataPackage>>(
      ctx, args, Fetcher<std::shared_ptr<model::records::MetadataPackage>>(std::move(*filter), FindOf(packagesDao_)),
      packageFilterer_,
      [max](const auto& r) { return Node(std::make_shared<PackageNode>(newPackageBase(*r), r->Id, max)); }, "Package");
}

Result<Value> Resolver::Versions(const zv::Context& ctx, const Record& args) const {
  auto filter = SearchVersionFilterToDao(VersionFilterFrom(FilterArg(args)), OrderMember(args, "orderBy"), maxPageSize_);
  if (!filter) return Fail(filter.error());
  const std::int64_t max = maxPageSize_;
  return Page<std::shared_ptr<model::records::MetadataVersion>>(
      ctx, args, Fetcher<std::shared_ptr<model::records::MetadataVersion>>(std::move(*filter), FindOf(versionsDao_)),
      versionFilterer_,
      [max](const auto& r) {
        return Node(std::make_shared<VersionNode>(newVersionBase(*r), r->Id, r->PackageId, max));
      },
      "Version");
}

Result<Value> Resolver::Files(const zv::Context& ctx, const Record& args) const {
  auto filter = SearchFileFilterToDao(FileFilterFrom(FilterArg(args)), OrderMember(args, "orderBy"), maxPageSize_);
  if (!filter) return Fail(filter.error());
  const std::int64_t max = maxPageSize_;
  return Page<std::shared_ptr<model::records::CompoundFileTarget>>(
      ctx, args, Fetcher<std::shared_ptr<model::records::CompoundFileTarget>>(std::move(*filter), FindOf(filesDao_)),
      fileFilterer_, [max](const auto& r) { return Node(std::make_shared<FileNode>(r->Id, newFileBase(*r), max)); },
      "File");
}

template <class Row>
Result<Value> Resolver::Page(const zv::Context& ctx, const Record& args,
                             const services::filters::PageFinder<Row>& fetch,
                             const services::filters::Filterer<Row>& filterer,
                             const std::function<Value(const Row&)>& node, std::string_view kind) const {
  EdgeFn<Row> edge = [&node](const Row& r) -> Result<Value> { return node(r); };
  auto page = QueryAndPaginateConnection<Row>(ctx, *logger_, fetch, filterer, PaginationOf(args),
                                              maxPaginationFetchCount_, edge, maxPageSize_, kind);
  if (!page) return Fail(page.error());
  return page->ToConnection();
}

Result<std::shared_ptr<const pg::Schema>> BuildSchema(std::string sdl, std::shared_ptr<const Resolver> root,
                                                      std::shared_ptr<pg::TaskPool> pool) {
  pg::SchemaBuilder b(std::move(sdl));
  b.Scalar("Time", TimeHooks());
  b.Scalar("CaseSensitivePattern", PatternHooks());
  b.Scalar("CaseInsensitivePattern", PatternHooks());
  // The root queries read the store: they run on the executor's pool.
  b.Resolve("Query", "packages",
            pg::Resolver{[root](const ResolveParams& p) -> FieldResult { return root->Packages(p.context, p.args); },
                         true});
  b.Resolve("Query", "versions",
            pg::Resolver{[root](const ResolveParams& p) -> FieldResult { return root->Versions(p.context, p.args); },
                         true});
  b.Resolve("Query", "files",
            pg::Resolver{[root](const ResolveParams& p) -> FieldResult { return root->Files(p.context, p.args); },
                         true});
  BindPackage(b, pool);
  BindVersion(b, pool);
  BindFile(b, pool);
  return b.Build();
}

}  // namespace zv::metadata::graphql
