// The version DAO beside the engine's own C library running the very
// statements the DAO sends (captured from it once) into plain structs:
// Create of 1,000 rows in one transaction (rolled back), FindById of 200
// ids, FindByPackagesIds of 200 packages with 5 versions each, FindByFilter
// with a name pattern and limit 50, FindCompoundByVersionIds of 200
// versions; on the package side a package with 10 qualifiers, 5 tags and 3
// licenses written in one transaction (rolled back), a package's qualifiers
// patched to a wanted list (rolled back: two stored rows kept, one changes
// value, two go, two are new), and FindByPackageIdsAsync of 200 packages
// (5 rows each) for the qualifier, tag and user property DAOs. Every round runs each operation in short slices
// of each side in turn (bench/interleave.h), the same calls in every slice,
// and prints both rates and their ratio (DAO / raw: raw's total time over
// the DAO's); --min-time is the seconds of each side a round.
// With --calls N one side runs N calls of each operation (--filter names
// one) inside MeasuredCalls, for an instruction counter (instructions.sh).
//
//   zv_bench_metadata --engine sqlite|postgres [--rounds N] [--min-time S] [--slices N]
//                     [--filter OPERATION]
//                     [--server-cpus LIST]  (PostgreSQL's cores, apart from the client's)
//   zv_bench_metadata --engine sqlite|postgres --calls N --side dao|raw [--filter OPERATION]
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "bench/interleave.h"
#include "commons/log/logger.h"
#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/base/db/tx.h"
#include "metadata/db/daos/id_generator.h"
#include "metadata/db/daos/links/links_daos.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/packages/properties_daos.h"
#include "metadata/db/daos/relations/files_versions.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/testing/migrated_database.h"
#include "metadata/testing/recording_bearer.h"
#include "testing/dbserver/dbserver.h"

namespace {

namespace daos = zv::metadata::db::daos;
namespace models = zv::metadata::model::records;
namespace db = zv::metadata::base::db;
using zv::metadata::common::context::container::AppContainer;
using Value = zv::platform::sql::Value;
using QualifierModel = zv::metadata::model::package::qualifier::Model;

constexpr int kPackages = 200;
constexpr int kPerPackage = 5;
constexpr int kCreate = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "zv_bench_metadata: %s\n", what.c_str());
  std::exit(1);
}

// A version row as the raw side reads it.
struct RawVersion {
  std::int64_t id = 0, package_id = 0;
  std::string name, lowercase_name;
  std::int64_t created = 0, ordinal = 0, min_write_level = 0;
  std::optional<std::int64_t> version_size;
  std::int64_t modified = 0;
  bool base_model_complete = false;
};

// A link with its file and target columns, as the raw side reads it.
struct RawCompound {
  std::int64_t id = 0, file_id = 0, version_id = 0;
  std::string name, sha256, sha1, md5;
  bool is_lead = false;
  std::int64_t length = 0;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> file_target_id;
  std::optional<std::string> arch, dist, compiler, compiler_version;
};

// A qualifier or user property, and a tag, as the raw side reads them.
struct RawNameValue {
  std::int64_t id = 0, package_id = 0;
  std::string name;
  std::optional<std::string> value;
};
struct RawTag {
  std::int64_t id = 0, package_id = 0;
  std::string value;
};

// One result row of the raw side, read column by column.
class RawRow {
 public:
  virtual ~RawRow() = default;
  virtual bool Null(int col) const = 0;
  virtual std::int64_t Int(int col) const = 0;
  virtual std::string Text(int col) const = 0;
  std::optional<std::string> OptText(int col) const { return Null(col) ? std::nullopt : std::optional(Text(col)); }
  std::optional<std::int64_t> OptInt(int col) const { return Null(col) ? std::nullopt : std::optional(Int(col)); }
};

void Fill(const RawRow& r, RawVersion& v) {
  v.id = r.Int(0);
  v.package_id = r.Int(1);
  v.name = r.Text(2);
  v.lowercase_name = r.Text(3);
  v.created = r.Int(4);
  v.ordinal = r.Int(5);
  v.min_write_level = r.Int(6);
  v.version_size = r.OptInt(7);
  v.modified = r.Int(8);
  v.base_model_complete = r.Int(9) != 0;
}

void Fill(const RawRow& r, RawCompound& c) {
  c.id = r.Int(0);
  c.file_id = r.Int(1);
  c.version_id = r.Int(2);
  c.name = r.Text(3);
  c.sha256 = r.Text(4);
  c.sha1 = r.Text(5);
  c.md5 = r.Text(6);
  c.is_lead = r.Int(7) != 0;
  c.length = r.Int(8);
  c.mime_type = r.OptText(9);
  c.file_target_id = r.OptInt(10);
  c.arch = r.OptText(11);
  c.dist = r.OptText(12);
  c.compiler = r.OptText(13);
  c.compiler_version = r.OptText(14);
}

void Fill(const RawRow& r, RawNameValue& v) {
  v.id = r.Int(0);
  v.package_id = r.Int(1);
  v.name = r.Text(2);
  v.value = r.OptText(3);
  if (v.value && v.value->empty()) v.value.reset();
}

void Fill(const RawRow& r, RawTag& t) {
  t.id = r.Int(0);
  t.package_id = r.Int(1);
  t.value = r.Text(2);
}

// The engine's own client: prepared statements kept by text.
class Raw {
 public:
  virtual ~Raw() = default;
  virtual void Exec(const std::string& text) = 0;
  virtual void Run(const std::string& text, const std::vector<Value>& args,
                   const std::function<void(const RawRow&)>& row) = 0;
  template <class T>
  std::vector<T> Query(const std::string& text, const std::vector<Value>& args) {
    std::vector<T> out;
    Run(text, args, [&](const RawRow& r) {
      out.emplace_back();
      Fill(r, out.back());
    });
    return out;
  }
};

class SqliteRaw final : public Raw, RawRow {
 public:
  explicit SqliteRaw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      Die("sqlite3_open_v2 " + path);
    }
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA foreign_keys = ON");
  }
  ~SqliteRaw() override {
    for (auto& [text, st] : statements_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  void Exec(const std::string& text) override {
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
  }
  void Run(const std::string& text, const std::vector<Value>& args,
           const std::function<void(const RawRow&)>& row) override {
    auto& st = statements_[text];
    if (st == nullptr && sqlite3_prepare_v2(db_, text.c_str(), -1, &st, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
    sqlite3_reset(st);
    for (int i = 0; i < static_cast<int>(args.size()); ++i) {
      const auto& a = args[static_cast<std::size_t>(i)];
      if (a.type() == Value::Type::kInt) sqlite3_bind_int64(st, i + 1, a.int_value());
      else if (a.type() == Value::Type::kText) sqlite3_bind_text(st, i + 1, a.text().data(), static_cast<int>(a.text().size()), SQLITE_STATIC);
      else sqlite3_bind_null(st, i + 1);
    }
    stmt_ = st;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(*this);
    if (rc != SQLITE_DONE) Die(sqlite3_errmsg(db_));
  }

 private:
  bool Null(int col) const override { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::int64_t Int(int col) const override { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) const override {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
};

class PostgresRaw final : public Raw, RawRow {
 public:
  explicit PostgresRaw(const std::string& dsn) : c_(PQconnectdb(dsn.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) Die(PQerrorMessage(c_));
  }
  ~PostgresRaw() override { PQfinish(c_); }
  void Exec(const std::string& text) override {
    PGresult* r = PQexec(c_, text.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(PQerrorMessage(c_));
    PQclear(r);
  }
  void Run(const std::string& text, const std::vector<Value>& args,
           const std::function<void(const RawRow&)>& row) override {
    auto it = names_.find(text);
    if (it == names_.end()) {
      auto name = fmt::format("s{}", names_.size());
      PGresult* p = PQprepare(c_, name.c_str(), text.c_str(), 0, nullptr);
      if (PQresultStatus(p) != PGRES_COMMAND_OK) Die(PQerrorMessage(c_));
      PQclear(p);
      it = names_.emplace(text, name).first;
    }
    std::vector<std::string> texts(args.size());
    std::vector<const char*> values(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].type() == Value::Type::kInt) {
        texts[i] = std::to_string(args[i].int_value());
        values[i] = texts[i].c_str();
      } else if (args[i].type() == Value::Type::kText) {
        values[i] = args[i].text().c_str();
      } else {
        values[i] = nullptr;
      }
    }
    res_ = PQexecPrepared(c_, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    auto status = PQresultStatus(res_);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) Die(PQerrorMessage(c_));
    for (row_ = 0; row_ < PQntuples(res_); ++row_) row(*this);
    PQclear(res_);
  }

 private:
  bool Null(int col) const override { return PQgetisnull(res_, row_, col) != 0; }
  std::int64_t Int(int col) const override { return std::strtoll(PQgetvalue(res_, row_, col), nullptr, 10); }
  std::string Text(int col) const override {
    return std::string(PQgetvalue(res_, row_, col), static_cast<std::size_t>(PQgetlength(res_, row_, col)));
  }

  PGconn* c_;
  PGresult* res_ = nullptr;
  int row_ = 0;
  std::map<std::string, std::string> names_;
};

std::vector<std::int64_t> Range(std::int64_t from, std::int64_t count) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back(from + i);
  return out;
}

models::MetadataVersion Version(std::int64_t id, std::int64_t package) {
  models::MetadataVersion v;
  v.Id = id;
  v.PackageId = package;
  v.Name = v.LowercaseName = fmt::format("1.{}", id);
  v.Created = v.Modified = 1700000000000 + id;
  v.Ordinal = id;
  v.VersionSize = id * 10;
  return v;
}

// A package with 10 qualifiers, 5 tags and 3 licenses.
struct PackageData {
  std::vector<models::MetadataPackage> package = std::vector<models::MetadataPackage>(1);  // as the DAO takes it
  std::vector<models::MetadataPackageQualifier> qualifiers;
  std::vector<models::MetadataPackageTag> tags;
  std::vector<models::MetadataPackageLicense> licenses;
};

PackageData MakePackage(std::int64_t id) {
  PackageData d;
  auto& p = d.package[0];
  p.Id = id;
  p.Pkgid = fmt::format("npm://w{}", id);
  p.Name = p.LowercaseName = fmt::format("w{}", id);
  p.PackageType = "npm";
  d.qualifiers.resize(10);
  d.tags.resize(5);
  d.licenses.resize(3);
  for (std::int64_t k = 0; k < 10; ++k) {
    d.qualifiers[k].Id = id * 100 + k;
    d.qualifiers[k].PackageId = id;
    d.qualifiers[k].Name = fmt::format("q{}", k);
    d.qualifiers[k].Value = "v";
  }
  for (std::int64_t k = 0; k < 5; ++k) {
    d.tags[k].Id = id * 100 + k;
    d.tags[k].PackageId = id;
    d.tags[k].Value = fmt::format("t{}", k);
  }
  for (std::int64_t k = 0; k < 3; ++k) {
    static const char* const kNames[] = {"MIT", "Apache-2.0", "BSD-3-Clause"};
    d.licenses[k].Id = id * 100 + k;
    d.licenses[k].PackageId = id;
    d.licenses[k].Name = kNames[k];
    d.licenses[k].Source = "spdx";
    d.licenses[k].Modified = 1700000000000 + k;
  }
  return d;
}

// The wanted qualifiers of package 1 over its stored q0..q4 (all "value"):
// q0 and q1 stay, q2 changes value (a new row for the old one), q3 and q4
// go, n0 and n1 are new.
std::vector<std::shared_ptr<QualifierModel>> UpdateWanted() {
  std::vector<std::shared_ptr<QualifierModel>> out;
  for (auto [name, value] : {std::pair{"q0", "value"}, {"q1", "value"}, {"q2", "changed"}, {"n0", "x"}, {"n1", "y"}}) {
    auto m = std::make_shared<QualifierModel>();
    m->Name = name;
    m->Value = value;
    out.push_back(std::move(m));
  }
  return out;
}

// Everything both sides share: the database, the DAOs, and the statements
// the DAOs send, captured once through a recording bearer.
struct Fixture {
  std::unique_ptr<zv::metadata::testing::MigratedDatabase> database;
  std::unique_ptr<AppContainer> container;
  std::unique_ptr<daos::versions::VersionsDao> versions;
  std::unique_ptr<daos::relations::FilesVersionsDao> links;
  std::unique_ptr<Raw> raw;
  std::vector<zv::metadata::testing::RecordingDatabaseBearer::Call> by_id, by_packages, by_filter, compound, create;
  // The package side: the package DAO, the three property DAOs, and the
  // statements of their reads and of one package's write.
  std::unique_ptr<daos::packages::PackagesDao> packages;
  std::unique_ptr<daos::packages::PackageQualifiersDao> qualifiers;
  std::unique_ptr<daos::packages::PackageTagsDao> tags;
  std::unique_ptr<daos::packages::PackageUserPropertiesDao> properties;
  std::unique_ptr<daos::links::PackageLicensesDao> licenses;
  std::vector<zv::metadata::testing::RecordingDatabaseBearer::Call> qualifiers_read, tags_read, properties_read,
      package_write, property_update;
  std::vector<std::shared_ptr<QualifierModel>> update_wanted = UpdateWanted();
  daos::versions::VersionSearchFilter filter;
  PackageData write = MakePackage(999998);
  std::vector<models::MetadataVersion> fresh;
  std::int64_t next_fresh = 1000000;
  zv::Context ctx = zv::Context::Background();
};

Fixture* fx = nullptr;

AppContainer::Bearers BearersOf(std::shared_ptr<db::DatabaseBearer> bearer) {
  AppContainer::Bearers b;
  b.database = std::move(bearer);
  b.logger = std::make_shared<db::testing::RecordingLoggerBearer>();
  return b;
}

void Seed(Fixture& f, const zv::Context& ctx) {
  std::vector<models::MetadataVersion> versions;
  for (std::int64_t p = 1; p <= kPackages; ++p) {
    models::MetadataPackage pkg;
    pkg.Id = p;
    pkg.Pkgid = fmt::format("generic://p{}", p);
    pkg.Name = pkg.LowercaseName = fmt::format("p{}", p);
    pkg.PackageType = "generic";
    auto values = pkg.Values();
    std::string cols, marks;
    for (const auto& c : models::MetadataPackage::ColumnList()) cols += (cols.empty() ? "" : ",") + c, marks += marks.empty() ? "?" : ",?";
    auto text = zv::platform::sql::builder::NormalizeQuestionMarkQueryForDatabaseType(
        f.database->bearer()->DbType(), "INSERT INTO md_packages (" + cols + ") VALUES (" + marks + ")");
    if (!text || !f.database->bearer()->ExecuteStatement(ctx, *text, values)) Die("seeding packages");
    for (std::int64_t k = 0; k < kPerPackage; ++k) versions.push_back(Version((p - 1) * kPerPackage + k + 1, p));
  }
  if (!f.versions->Create(ctx, versions).flag) Die("seeding versions");
  // Five qualifiers, tags and user properties per package.
  std::vector<models::MetadataPackageQualifier> qualifiers;
  std::vector<models::MetadataPackageTag> tags;
  std::vector<models::MetadataPackageUserProperty> properties;
  for (std::int64_t p = 1; p <= kPackages; ++p) {
    for (std::int64_t k = 0; k < 5; ++k) {
      auto id = p * 10 + k;
      models::MetadataPackageQualifier q;
      q.Id = id;
      q.PackageId = p;
      q.Name = fmt::format("q{}", k);
      q.Value = "value";
      qualifiers.push_back(q);
      models::MetadataPackageTag t;
      t.Id = id;
      t.PackageId = p;
      t.Value = fmt::format("tag{}", k);
      tags.push_back(t);
      models::MetadataPackageUserProperty u;
      u.Id = id;
      u.PackageId = p;
      u.Name = fmt::format("u{}", k);
      u.Value = "v";
      properties.push_back(u);
    }
  }
  if (!f.qualifiers->Create(ctx, qualifiers).flag || !f.tags->Create(ctx, tags).flag ||
      !f.properties->Create(ctx, properties).flag) {
    Die("seeding package properties");
  }
  // One file per version, every other one with a target.
  auto exec = [&](const std::string& q, std::vector<Value> args) {
    auto text = zv::platform::sql::builder::NormalizeQuestionMarkQueryForDatabaseType(f.database->bearer()->DbType(), q);
    if (!text || !f.database->bearer()->ExecuteStatement(ctx, *text, args)) Die("seeding " + q);
  };
  exec("INSERT INTO md_fil_targets (id, arch, dist, compiler, compiler_version) VALUES (?,?,?,?,?)",
       {Value(1), Value("x86_64"), Value("el8"), Value("gcc"), Value("12")});
  std::vector<models::MetadataFileVersion> links;
  for (const auto& v : versions) {
    exec("INSERT INTO md_files (id, name, sha256, sha1, md5, is_lead, length, mime_type, file_target_id) VALUES "
         "(?,?,?,?,?,?,?,?,?)",
         {Value(v.Id), Value(fmt::format("f{}.jar", v.Id)), Value(fmt::format("{:064}", v.Id)),
          Value(fmt::format("{:040}", v.Id)), Value(fmt::format("{:032}", v.Id)), Value(1), Value(v.Id * 100),
          Value("application/java-archive"), v.Id % 2 ? Value(1) : Value()});
    models::MetadataFileVersion l;
    l.Id = v.Id;
    l.FileId = v.Id;
    l.VersionId = v.Id;
    links.push_back(l);
  }
  if (!f.links->Create(ctx, links).flag) Die("seeding links");
}

// Writes `d` through the DAOs. The records are made beforehand: the raw side
// replays the arguments the DAOs sent, so neither side pays for building them.
bool WritePackage(daos::packages::PackagesDao& packages, daos::packages::PackageQualifiersDao& qualifiers,
                  daos::packages::PackageTagsDao& tags, daos::links::PackageLicensesDao& licenses,
                  const zv::Context& ctx, const PackageData& d) {
  return packages.Create(ctx, d.package).flag && qualifiers.Create(ctx, d.qualifiers).flag &&
         tags.Create(ctx, d.tags).flag && licenses.Create(ctx, d.licenses).flag;
}

std::unique_ptr<Fixture> Setup(db::Dialect dialect) {
  auto f = std::make_unique<Fixture>();
  auto opened = zv::metadata::testing::MigratedDatabase::Open(dialect);
  if (!opened) Die(opened.error().Text());
  f->database = std::move(*opened);
  f->container = std::make_unique<AppContainer>(f->ctx, BearersOf(f->database->bearer()));
  f->versions = daos::versions::NewVersionDao(*f->container);
  f->links = daos::relations::NewFilesVersionsDao(*f->container);
  auto ids = std::shared_ptr<zv::metadata::db::storage::common::IdGenerator>(
      zv::metadata::db::storage::common::NewIdGeneratorWithClock(*f->database->logger(), 1, 10,
                                                                 zv::metadata::db::storage::common::WallClock()));
  f->packages = daos::packages::NewPackageDao(*f->container);
  f->qualifiers = daos::packages::NewPackageQualifiersDao(*f->container, ids);
  f->tags = daos::packages::NewPackageTagsDao(*f->container, ids);
  f->properties = daos::packages::NewPackageUserPropertiesDao(*f->container, ids);
  f->licenses = daos::links::NewPackageLicensesDao(*f->container);
  // One transaction: thousands of single-row commits would each sync the file.
  auto tctx = db::WithTransaction(f->ctx, *f->database->logger(), *f->database->bearer());
  if (!tctx) Die(tctx.error().Text());
  if (auto st = db::RunInTransaction(*tctx, *f->database->bearer(), *f->database->logger(), [&] {
        Seed(*f, *tctx);
        return zv::Ok();
      });
      !st) {
    Die(st.error().Text());
  }
  f->filter.NamePattern = "1.1*";
  f->filter.Limit = 50;

  // Capture the statements through a recording bearer.
  auto recording = std::make_shared<zv::metadata::testing::RecordingDatabaseBearer>(f->database->bearer());
  AppContainer rc(f->ctx, BearersOf(recording));
  auto versions = daos::versions::NewVersionDao(rc);
  auto links = daos::relations::NewFilesVersionsDao(rc);
  auto take = [&](auto& into) {
    into = recording->Calls();
    recording->Reset();
  };
  (void)versions->FindById(f->ctx, Range(1, 200));
  take(f->by_id);
  (void)versions->FindByPackagesIds(f->ctx, nullptr, Range(1, kPackages));
  take(f->by_packages);
  (void)versions->FindByFilter(f->ctx, f->filter);
  take(f->by_filter);
  (void)links->FindCompoundByVersionIds(f->ctx, Range(1, 200));
  take(f->compound);
  (void)versions->Create(f->ctx, {Version(999999, 1)});
  take(f->create);
  if (!versions->Delete(f->ctx, {999999}).flag) Die("cleaning up");
  auto qualifiers = daos::packages::NewPackageQualifiersDao(rc, ids);
  auto tags = daos::packages::NewPackageTagsDao(rc, ids);
  auto properties = daos::packages::NewPackageUserPropertiesDao(rc, ids);
  (void)qualifiers->FindByPackageIds(f->ctx, Range(1, kPackages));
  take(f->qualifiers_read);
  (void)tags->FindByPackageIds(f->ctx, Range(1, kPackages));
  take(f->tags_read);
  (void)properties->FindByPackageIds(f->ctx, Range(1, kPackages));
  take(f->properties_read);
  auto packages = daos::packages::NewPackageDao(rc);
  auto licenses = daos::links::NewPackageLicensesDao(rc);
  // Writes are captured inside a transaction that is rolled back, as the
  // rounds run them.
  auto rolled_back = [&](const std::function<bool(const zv::Context&)>& write, const char* what) {
    auto tctx = db::WithTransaction(f->ctx, *f->database->logger(), *recording);
    if (!tctx) Die(tctx.error().Text());
    bool ok = false;
    (void)db::RunInTransaction(*tctx, *recording, *f->database->logger(), [&]() -> zv::Status {
      ok = write(*tctx);
      return zv::Fail(zv::Error("roll back"));
    });
    if (!ok) Die(std::string("capturing ") + what);
  };
  rolled_back(
      [&](const zv::Context& tctx) {
        return WritePackage(*packages, *qualifiers, *tags, *licenses, tctx, MakePackage(999999));
      },
      "the package write");
  take(f->package_write);
  rolled_back([&](const zv::Context& tctx) { return qualifiers->Update(tctx, 1, f->update_wanted).flag; },
              "the property update");
  take(f->property_update);
  // One select, three inserts, one delete.
  if (f->property_update.size() != 5) Die(fmt::format("property update sent {} statements", f->property_update.size()));

  if (dialect == db::Dialect::kSqlite) f->raw = std::make_unique<SqliteRaw>(f->database->native_target());
  else f->raw = std::make_unique<PostgresRaw>(f->database->native_target());
  return f;
}

// One call of an operation on one side; the rows it read, or -1 on failure.
using Call = std::function<long()>;

template <class T>
long RawRead(const std::vector<zv::metadata::testing::RecordingDatabaseBearer::Call>& calls) {
  std::vector<T> out;
  for (const auto& c : calls) {
    auto part = fx->raw->Query<T>(c.text, c.args);
    std::move(part.begin(), part.end(), std::back_inserter(out));
  }
  benchmark::DoNotOptimize(out);
  return static_cast<long>(out.size());
}

template <class R>
long DaoRead(const std::function<zv::Result<R>()>& call, const std::function<std::size_t(const R&)>& size) {
  auto out = call();
  if (!out) {
    std::fprintf(stderr, "zv_bench_metadata: %s\n", out.error().Text().c_str());
    return -1;
  }
  benchmark::DoNotOptimize(out);
  return static_cast<long>(size(*out));
}

template <class M>
std::size_t Flat(const M& m) {
  std::size_t n = 0;
  for (const auto& [k, v] : m) {
    if constexpr (requires { v.size(); }) n += v.size();
    else n += 1;
  }
  return n;
}

// Runs `write` in a transaction that is then rolled back, so that every
// round writes into the same tables; its answer.
bool RolledBack(const std::function<bool(const zv::Context&)>& write) {
  auto tctx = db::WithTransaction(fx->ctx, *fx->database->logger(), *fx->database->bearer());
  if (!tctx) return false;
  bool ok = false;
  (void)db::RunInTransaction(*tctx, *fx->database->bearer(), *fx->database->logger(), [&]() -> zv::Status {
    ok = write(*tctx);
    return zv::Fail(zv::Error("roll back"));
  });
  return ok;
}

// An operation: its two sides and the rows each call must read (0: a write).
struct Op {
  const char* name;
  long want;
  Call dao, raw;
};

std::vector<Op> Ops() {
  using Versions = std::vector<models::MetadataVersion>;
  using ById = daos::versions::VersionsById;
  using Compound = std::map<std::int64_t, std::vector<models::CompoundFileVersionFileTarget>>;
  auto ids = Range(1, 200);
  auto packages = Range(1, kPackages);
  auto write = [](const std::function<bool(const zv::Context&)>& w) -> long { return RolledBack(w) ? 0 : -1; };
  return {
      {"Create1000", 0,
       [=] {
         std::vector<models::MetadataVersion> rows;
         rows.reserve(kCreate);
         for (int i = 0; i < kCreate; ++i) rows.push_back(Version(fx->next_fresh++, 1));
         return write([&](const zv::Context& tctx) { return fx->versions->Create(tctx, rows).flag; });
       },
       [] {
         const auto& text = fx->create.at(0).text;
         fx->raw->Exec("BEGIN");
         for (int i = 0; i < kCreate; ++i) {
           auto values = Version(fx->next_fresh++, 1).Values();
           fx->raw->Run(text, values, [](const RawRow&) {});
         }
         fx->raw->Exec("ROLLBACK");
         return 0L;
       }},
      {"FindById", 200,
       [=] { return DaoRead<ById>([&] { return fx->versions->FindById(fx->ctx, ids); }, Flat<ById>); },
       [] { return RawRead<RawVersion>(fx->by_id); }},
      {"FindByPackagesIds", kPackages * kPerPackage,
       [=] {
         return DaoRead<Versions>([&] { return fx->versions->FindByPackagesIds(fx->ctx, nullptr, packages); },
                                  [](const Versions& v) { return v.size(); });
       },
       [] { return RawRead<RawVersion>(fx->by_packages); }},
      {"FindByFilter", 50,
       [] {
         return DaoRead<Versions>([&] { return fx->versions->FindByFilter(fx->ctx, fx->filter); },
                                  [](const Versions& v) { return v.size(); });
       },
       [] { return RawRead<RawVersion>(fx->by_filter); }},
      {"FindCompoundByVersionIds", 200,
       [=] { return DaoRead<Compound>([&] { return fx->links->FindCompoundByVersionIds(fx->ctx, ids); }, Flat<Compound>); },
       [] { return RawRead<RawCompound>(fx->compound); }},
      {"PackageWrite", 0,
       [=] {
         return write([](const zv::Context& tctx) {
           return WritePackage(*fx->packages, *fx->qualifiers, *fx->tags, *fx->licenses, tctx, fx->write);
         });
       },
       [] {
         fx->raw->Exec("BEGIN");
         for (const auto& c : fx->package_write) fx->raw->Run(c.text, c.args, [](const RawRow&) {});
         fx->raw->Exec("ROLLBACK");
         return 0L;
       }},
      {"PropertyUpdate", 0,
       [=] {
         return write([](const zv::Context& tctx) { return fx->qualifiers->Update(tctx, 1, fx->update_wanted).flag; });
       },
       [] {
         // The stored rows read as the DAO reads them, then the writes.
         fx->raw->Exec("BEGIN");
         std::vector<RawNameValue> stored;
         for (const auto& c : fx->property_update) {
           for (auto& r : fx->raw->Query<RawNameValue>(c.text, c.args)) stored.push_back(std::move(r));
         }
         fx->raw->Exec("ROLLBACK");
         benchmark::DoNotOptimize(stored);
         return stored.size() == 5 ? 0L : -1L;
       }},
      {"PackagePropertiesAsync", 3 * 5 * kPackages,
       [=] {
         // Each DAO sends its own record type, on a queue of that type.
         auto rows_of = [&](auto& dao) {
           using R = typename std::remove_reference_t<decltype(dao)>::Record;
           auto channel = std::make_shared<daos::ResultChannel<R>>();
           dao.FindByPackageIdsAsync(fx->ctx, packages, channel);
           return Flat(channel->Receive(fx->ctx)->Rows);
         };
         return static_cast<long>(rows_of(*fx->qualifiers) + rows_of(*fx->tags) + rows_of(*fx->properties));
       },
       [] {
         // Filed by package as the DAOs file them.
         std::map<std::int64_t, std::vector<RawNameValue>> q, u;
         std::map<std::int64_t, std::vector<RawTag>> t;
         for (const auto& c : fx->qualifiers_read) {
           for (auto& r : fx->raw->Query<RawNameValue>(c.text, c.args)) q[r.package_id].push_back(std::move(r));
         }
         for (const auto& c : fx->tags_read) {
           for (auto& r : fx->raw->Query<RawTag>(c.text, c.args)) t[r.package_id].push_back(std::move(r));
         }
         for (const auto& c : fx->properties_read) {
           for (auto& r : fx->raw->Query<RawNameValue>(c.text, c.args)) u[r.package_id].push_back(std::move(r));
         }
         benchmark::DoNotOptimize(q);
         return static_cast<long>(Flat(q) + Flat(t) + Flat(u));
       }},
  };
}

// `calls` calls of one side of `op` (0: the DAO, 1: the raw library); a
// failed call or a wrong row count ends the program.
void RunSide(const Op& op, int side, long calls) {
  const Call& call = side == 0 ? op.dao : op.raw;
  for (long i = 0; i < calls; ++i) {
    long rows = call();
    if (rows != op.want) Die(fmt::format("{}/{}: read {} rows, want {}", op.name, side == 0 ? "dao" : "raw", rows, op.want));
  }
}

// `n` calls of one side, apart from everything else so that an instruction
// counter can be limited to them (valgrind --tool=callgrind
// --toggle-collect='*MeasuredCalls*').
[[gnu::noinline]] long MeasuredCalls(const Call& call, int n) {
  long rows = 0;
  for (int i = 0; i < n; ++i) rows = call();
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine = "sqlite";
  int rounds = 3;
  double min_time = 1;
  int slices = 40;
  std::string filter = ".";
  int calls = 0;
  std::string side = "dao";
  std::string server_cpus;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--engine") engine = argv[i + 1];
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--min-time") min_time = std::atof(argv[i + 1]);
    else if (a == "--slices") slices = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--filter") filter = argv[i + 1];
    else if (a == "--calls") calls = std::atoi(argv[i + 1]);
    else if (a == "--side") side = argv[i + 1];
    else if (a == "--server-cpus") server_cpus = argv[i + 1];
    else Die("unknown argument " + a);
  }
  auto dialect = engine == "postgres" ? db::Dialect::kPostgres : db::Dialect::kSqlite;
  if (engine != "postgres" && engine != "sqlite") Die("--engine sqlite|postgres");
  if (side != "dao" && side != "raw") Die("--side dao|raw");
  if (!server_cpus.empty() && dialect == db::Dialect::kPostgres) {
    // Before the first connection: its backend inherits the cores.
    auto server = zv::testing::dbserver::Server::Get(zv::testing::dbserver::Kind::kPostgres);
    if (!server) Die(server.error().Text());
    if (auto st = (*server)->PinTo(server_cpus); !st) Die(st.error().Text());
  }
  auto fixture = Setup(dialect);
  fx = fixture.get();
  auto ops = Ops();
  if (calls > 0) {
    // Counted mode, for an instruction counter: one warm-up call of each
    // chosen operation (--filter names one), then `calls` measured ones.
    for (const auto& op : ops) {
      if (filter != "." && filter != op.name) continue;
      const Call& call = side == "dao" ? op.dao : op.raw;
      if (call() != op.want) Die(fmt::format("{}/{}: wrong row count", op.name, side));
      long rows = MeasuredCalls(call, calls);
      std::printf("%s/%s %d calls, %ld rows each\n", op.name, side.c_str(), calls, rows);
    }
    fx = nullptr;
    return 0;
  }
  std::printf("engine %s, %d rounds of %d slices a side; rates in calls/s, ratio = DAO / raw = raw's time / DAO's "
              "(goal >= 0.90)\n",
              engine.c_str(), rounds, slices);
  // One slice size an operation for every round, so that rounds compare.
  std::vector<long> per_slice;
  for (const auto& op : ops) {
    per_slice.push_back(filter != "." && filter != op.name
                            ? 0
                            : zv::bench::CallsPerSlice(min_time, slices, [&](int s, long n) { RunSide(op, s, n); }));
  }
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t k = 0; k < ops.size(); ++k) {
      if (per_slice[k] == 0) continue;
      const Op& op = ops[k];
      auto t = zv::bench::Interleave(slices, per_slice[k], [&](int s, long n) { RunSide(op, s, n); });
      std::printf("round %d  %-26s dao %10.1f  raw %10.1f  ratio %.2f  (%ld calls a side)\n", round, op.name, t.Rate(0),
                  t.Rate(1), t.Ratio(), t.calls);
      std::fflush(stdout);
    }
  }
  fx = nullptr;
  return 0;
}
