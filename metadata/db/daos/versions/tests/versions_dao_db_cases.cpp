// The version DAO on migrated databases with seeded rows; instantiated per
// dialect by the sqlite and server test programs.
#include "metadata/db/daos/versions/tests/versions_dao_db_cases.h"

#include <algorithm>

#include "platform/encoding/lower.h"


namespace zv::metadata::db::daos::versions::testing {

void VersionsDaoDbTest::SetUp() {
  auto d = metadata::testing::MigratedDatabase::Open(GetParam());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  db_ = std::move(*d);
  recording_ = std::make_shared<metadata::testing::RecordingDatabaseBearer>(db_->bearer());
  loggers_ = std::make_shared<base::db::testing::RecordingLoggerBearer>();
  AppContainer::Bearers b;
  b.database = recording_;
  b.logger = loggers_;
  container_ = std::make_unique<AppContainer>(zv::Context::Background(), b);
  dao_ = NewVersionDao(*container_);
}

void VersionsDaoDbTest::AddPackage(std::int64_t id) {
  model::records::MetadataPackage p;
  p.Id = id;
  p.Pkgid = "generic://p" + std::to_string(id);
  p.Name = p.LowercaseName = "p" + std::to_string(id);
  p.PackageType = "generic";
  Insert(p);
}

MetadataVersion VersionsDaoDbTest::Version(std::int64_t id, std::int64_t package_id, const std::string& name) {
  MetadataVersion v;
  v.Id = id;
  v.PackageId = package_id;
  v.Name = name;
  // Lowered as the models lower names.
  v.LowercaseName = platform::encoding::ToLower(name);
  v.Created = 1000 + id;
  v.Ordinal = id;
  v.Modified = 2000 + id;
  return v;
}

void VersionsDaoDbTest::Seed(const std::vector<MetadataVersion>& versions) {
  for (const auto& v : versions) {
    if (!packages_.contains(v.PackageId)) {
      AddPackage(v.PackageId);
      packages_.insert(v.PackageId);
    }
  }
  auto created = dao_->Create(ctx_, versions);
  ASSERT_TRUE(created.status) << created.status.error().Text();
  ASSERT_TRUE(created.flag);
  recording_->Reset();
}

void VersionSearchTest::SeedSearch() {
  const std::vector<std::string> names = {"1.0", "1.10", "11.0", "50%", "500", "a_b", "axb"};
  std::vector<MetadataVersion> rows;
  for (std::size_t i = 0; i < names.size(); ++i) {
    rows.push_back(Version(i + 1, 1, names[i]));
    rows.back().VersionSize = static_cast<std::int64_t>(i * 10);
  }
  Seed(rows);
  std::int64_t id = 1;
  auto license = [&](std::int64_t v, std::string name) {
    model::records::MetadataVersionLicense l;
    l.Id = id++;
    l.VersionId = v;
    l.Name = std::move(name);
    l.Source = "s";
    Insert(l);
  };
  license(1, "Apache-2.0");
  license(1, "MIT");
  license(2, "apache-1.1");
  auto tag = [&](std::int64_t v, std::string value) {
    model::records::MetadataVersionTag t;
    t.Id = id++;
    t.VersionId = v;
    t.Value = std::move(value);
    Insert(t);
  };
  tag(1, "beta1");
  tag(2, "BETA2");
  tag(3, "beta10");
  auto property = [&](std::int64_t v, std::string name, std::string value) {
    model::records::MetadataVersionUserProperty p;
    p.Id = id++;
    p.VersionId = v;
    p.Name = std::move(name);
    p.Value = std::move(value);
    Insert(p);
  };
  property(1, "OS", "Linux");
  property(2, "os", "win");
  property(2, "linux", "x");
  auto vulns = [&](std::int64_t v, std::int64_t high, std::int64_t medium) {
    model::records::MetadataVersionVulnsSummary s;
    s.VersionId = v;
    s.High = high;
    s.Medium = medium;
    Insert(s);
  };
  vulns(1, 1, 5);
  vulns(2, 1, 4);
  vulns(3, 0, 9);
}

std::vector<std::string> Names(const Result<std::vector<MetadataVersion>>& rows) {
  std::vector<std::string> out;
  if (!rows) return {"error: " + rows.error().Text()};
  for (const auto& v : *rows) out.push_back(v.Name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zv::metadata::db::daos::versions::testing
