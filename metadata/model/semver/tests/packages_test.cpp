#include "metadata/model/semver/packages.h"

#include <gtest/gtest.h>

namespace zv::metadata::model::semver {
namespace {

using svcmodels::common::DateTime;
using svcmodels::package::Model;
using VersionModel = svcmodels::version::Model;

std::shared_ptr<VersionModel> V(const std::string& name, bool complete, std::int64_t modified_seconds = 0) {
  auto v = std::make_shared<VersionModel>();
  v->Name = name;
  v->BaseModelComplete = complete;
  v->Modified.unix_seconds = modified_seconds;
  v->Tags = std::vector<std::shared_ptr<svcmodels::version::tag::Model>>{};
  auto tag = std::make_shared<svcmodels::version::tag::Model>();
  tag->Value = "from-" + name;
  v->Tags->push_back(tag);
  return v;
}

TEST(SemverPackagesTest, VersionsRespectSemver) {
  EXPECT_TRUE(versionsRespectSemver(std::nullopt));
  EXPECT_TRUE(versionsRespectSemver(std::vector<std::shared_ptr<VersionModel>>{}));
  EXPECT_TRUE(versionsRespectSemver(std::vector{V("1.0.0", true), V("v2", true)}));
  EXPECT_FALSE(versionsRespectSemver(std::vector{V("1.0.0", true), V("latest", true)}));
  EXPECT_FALSE(versionsRespectSemver(std::vector{V("92233.0.0", true)}));
  EXPECT_TRUE(versionsRespectSemver(std::vector{V("92232.9999.9999", true)}));
  EXPECT_FALSE(versionsRespectSemver(std::vector{V("1.10000.0", true)}));
}

TEST(SemverPackagesTest, LatestCompleteBySemver) {
  Model pkg;
  pkg.RespectsSemver = true;
  pkg.LatestVersionName = "2.0.0";
  pkg.Versions = std::vector{V("1.5.0", true), V("2.0.0", true)};
  Model source;
  ASSERT_TRUE(PopulateUnchangedFieldsFromLatestVersionIfNeeded(pkg, source));
  EXPECT_TRUE(pkg.RespectsSemver);
  EXPECT_EQ(pkg.LatestVersionName, "2.0.0");
  ASSERT_TRUE(pkg.Tags.has_value());
  EXPECT_EQ((*pkg.Tags)[0]->Value, "from-2.0.0");

  Model incomplete;
  incomplete.RespectsSemver = true;
  incomplete.LatestVersionName = "2.0.0";
  incomplete.Versions = std::vector{V("1.5.0", true), V("2.0.0", false)};
  ASSERT_TRUE(PopulateUnchangedFieldsFromLatestVersionIfNeeded(incomplete, source));
  EXPECT_FALSE(incomplete.Tags.has_value());

  // Equal precedence: the later one in the list wins.
  auto found = getLatestCompleteSemverVersion(std::vector{V("1.2", true), V("1.2.0", true)}, "");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Name, "1.2.0");
  EXPECT_FALSE(getLatestCompleteSemverVersion(std::vector{V("x", true)}, "").has_value());
}

TEST(SemverPackagesTest, LastModifiedWhenNotSemver) {
  Model pkg;
  pkg.RespectsSemver = false;
  pkg.Modified.unix_seconds = 100;
  pkg.Versions = std::vector{V("old", true, 50), V("b", true, 300), V("c", true, 300), V("d", false, 400)};
  Model source;
  ASSERT_TRUE(PopulateUnchangedFieldsFromLatestVersionIfNeeded(pkg, source));
  EXPECT_FALSE(pkg.RespectsSemver);
  EXPECT_EQ(pkg.LatestVersionName, "b");

  // A source whose versions do not read clears the flag.
  Model semver_pkg;
  semver_pkg.RespectsSemver = true;
  semver_pkg.Versions = std::vector{V("1.0.0", true)};
  Model bad_source;
  bad_source.Versions = std::vector{V("nightly", true)};
  ASSERT_TRUE(PopulateUnchangedFieldsFromLatestVersionIfNeeded(semver_pkg, bad_source));
  EXPECT_FALSE(semver_pkg.RespectsSemver);
}

}  // namespace
}  // namespace zv::metadata::model::semver
