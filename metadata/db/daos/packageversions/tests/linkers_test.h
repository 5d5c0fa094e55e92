// Fixture of the linker tests: two packages and their versions on a
// migrated database, and the package and version DAOs that run the clauses.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/packageversions/linkers.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::packageversions::testing {

class LinkersDbTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override;

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::shared_ptr<base::db::testing::RecordingLoggerBearer> loggers_;
  std::unique_ptr<AppContainer> container_;
  std::unique_ptr<packages::PackagesDao> packages_;
  std::unique_ptr<versions::VersionsDao> versions_;
  std::unique_ptr<PackageVersionsLinker> package_versions_;
  std::unique_ptr<VersionPackagesLinker> version_packages_;
};

}  // namespace zv::metadata::db::daos::packageversions::testing
