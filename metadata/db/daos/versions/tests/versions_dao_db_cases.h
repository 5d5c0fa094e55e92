// Fixture of the version DAO tests on migrated databases.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/testing/migrated_database.h"
#include "metadata/testing/recording_bearer.h"

namespace zv::metadata::db::daos::versions::testing {

class VersionsDaoDbTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override;

  void AddPackage(std::int64_t id);
  // A version whose created, ordinal and modified follow from its id.
  static MetadataVersion Version(std::int64_t id, std::int64_t package_id, const std::string& name);
  // Creates the versions through the DAO, their packages first.
  void Seed(const std::vector<MetadataVersion>& versions);
  template <class R>
  void Insert(const R& row) {
    daos::testing::InsertRow(ctx_, *db_->bearer(), row);
  }
  // Files 1..`files` ("f1"...), and a link per (file id, version id).
  void SeedFiles(std::int64_t files, const std::vector<std::pair<std::int64_t, std::int64_t>>& links) {
    for (std::int64_t f = 1; f <= files; ++f) {
      model::records::MetadataFile file;
      file.Id = f;
      file.Name = "f" + std::to_string(f);
      file.Sha256 = file.Sha1 = file.Md5 = std::to_string(f);
      Insert(file);
    }
    std::int64_t id = 1;
    for (auto [file, version] : links) {
      model::records::MetadataFileVersion l;
      l.Id = id++;
      l.FileId = file;
      l.VersionId = version;
      Insert(l);
    }
  }
  bool Is(Dialect d) const { return GetParam() == d; }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::shared_ptr<metadata::testing::RecordingDatabaseBearer> recording_;
  std::shared_ptr<base::db::testing::RecordingLoggerBearer> loggers_;
  std::unique_ptr<AppContainer> container_;
  std::unique_ptr<VersionsDao> dao_;
  std::set<std::int64_t> packages_;
};

// Seeded rows for the search: names, licenses, tags, properties and
// vulnerability summaries.
class VersionSearchTest : public VersionsDaoDbTest {
 protected:
  void SeedSearch();
};

// The names of the rows, sorted; an error as one entry.
std::vector<std::string> Names(const Result<std::vector<MetadataVersion>>& rows);

}  // namespace zv::metadata::db::daos::versions::testing
