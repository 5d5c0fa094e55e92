// The package DAO on migrated databases with seeded rows; instantiated per
// dialect by the sqlite and server test programs.
#include "metadata/db/daos/packages/tests/packages_dao_db_cases.h"

#include <algorithm>

#include "platform/encoding/lower.h"

namespace zv::metadata::db::daos::packages::testing {

void PackagesDaoDbTest::SetUp() {
  auto d = metadata::testing::MigratedDatabase::Open(GetParam());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  db_ = std::move(*d);
  recording_ = std::make_shared<metadata::testing::RecordingDatabaseBearer>(db_->bearer());
  loggers_ = std::make_shared<base::db::testing::RecordingLoggerBearer>();
  AppContainer::Bearers b;
  b.database = recording_;
  b.logger = loggers_;
  container_ = std::make_unique<AppContainer>(zv::Context::Background(), b);
  dao_ = NewPackageDao(*container_);
}

MetadataPackage PackagesDaoDbTest::Package(std::int64_t id, const std::string& name, const std::string& type) {
  MetadataPackage p;
  p.Id = id;
  p.Pkgid = type + "://" + name;
  p.Name = name;
  // Lowered as the models lower names.
  p.LowercaseName = platform::encoding::ToLower(name);
  p.PackageType = type;
  p.Created = 1000 + id;
  p.Modified = 2000 + id;
  return p;
}

void PackagesDaoDbTest::Seed(const std::vector<MetadataPackage>& packages) {
  auto created = dao_->Create(ctx_, packages);
  ASSERT_TRUE(created.status) << created.status.error().Text();
  ASSERT_TRUE(created.flag);
  recording_->Reset();
}

void PackageSearchTest::SeedSearch() {
  Seed({Package(1, "lodash", "npm"), Package(2, "Fisher", "maven"), Package(3, "100%", "generic"),
        Package(4, "100x", "generic"), Package(5, "react", "npm")});
  std::int64_t id = 1;
  // Package 1: three complete versions and one incomplete; package 2: one
  // complete; package 5: two incomplete only.
  auto version = [&](std::int64_t package_id, bool complete) {
    model::records::MetadataVersion v;
    v.Id = id;
    v.PackageId = package_id;
    v.Name = v.LowercaseName = "v" + std::to_string(id);
    v.Ordinal = id++;
    v.BaseModelComplete = complete;
    Insert(v);
  };
  version(1, true);
  version(1, true);
  version(1, true);
  version(1, false);
  version(2, true);
  version(5, false);
  version(5, false);
  auto tag = [&](std::int64_t p, std::string value) {
    model::records::MetadataPackageTag t;
    t.Id = id++;
    t.PackageId = p;
    t.Value = std::move(value);
    Insert(t);
  };
  tag(1, "Alpha");
  tag(1, "beta");
  tag(2, "alpha");
  tag(3, "b");
  auto property = [&](std::int64_t p, std::string name, std::string value) {
    model::records::MetadataPackageUserProperty u;
    u.Id = id++;
    u.PackageId = p;
    u.Name = std::move(name);
    u.Value = std::move(value);
    Insert(u);
  };
  property(1, "os", "linux");
  property(2, "os", "win");
  property(2, "arch", "linux");
  auto license = [&](std::int64_t p, std::string name) {
    model::records::MetadataPackageLicense l;
    l.Id = id++;
    l.PackageId = p;
    l.Name = std::move(name);
    Insert(l);
  };
  license(1, "MIT");
  license(5, "Apache-2.0");
}

std::vector<std::string> Names(const Result<std::vector<MetadataPackage>>& rows) {
  std::vector<std::string> out;
  if (!rows) return {"error: " + rows.error().Text()};
  for (const auto& p : *rows) out.push_back(p.Name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zv::metadata::db::daos::packages::testing
