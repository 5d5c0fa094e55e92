// Fixture of the package DAO tests on migrated databases.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/testing/migrated_database.h"
#include "metadata/testing/recording_bearer.h"

namespace zv::metadata::db::daos::packages::testing {

class PackagesDaoDbTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override;

  // A package whose pkgid, created and modified follow from its id.
  static MetadataPackage Package(std::int64_t id, const std::string& name, const std::string& type = "generic");
  // Creates the packages through the DAO and forgets the calls.
  void Seed(const std::vector<MetadataPackage>& packages);
  template <class R>
  void Insert(const R& row) {
    daos::testing::InsertRow(ctx_, *db_->bearer(), row);
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::shared_ptr<metadata::testing::RecordingDatabaseBearer> recording_;
  std::shared_ptr<base::db::testing::RecordingLoggerBearer> loggers_;
  std::unique_ptr<AppContainer> container_;
  std::unique_ptr<PackagesDao> dao_;
};

// Seeded rows for the search: types, versions, tags, properties, licenses.
class PackageSearchTest : public PackagesDaoDbTest {
 protected:
  void SeedSearch();
};

// The names of the rows, sorted; an error as one entry.
std::vector<std::string> Names(const Result<std::vector<MetadataPackage>>& rows);

}  // namespace zv::metadata::db::daos::packages::testing
