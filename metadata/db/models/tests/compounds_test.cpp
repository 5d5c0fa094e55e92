#include "metadata/db/models/compounds.h"

#include <gtest/gtest.h>

namespace zv::metadata::db::models {
namespace {

TEST(CompoundsTest, ColumnCountsAndTables) {
  CompoundContributorVersionContributor contributor;
  CompoundFileTarget file_target;
  CompoundFileVersionFile version_file;
  CompoundFileVersionFileTarget version_file_target;
  CompoundLicensePackageLicense package_license;
  CompoundLicenseVersionLicense version_license;
  CompoundRepoVersionRepo repo;
  CompoundSourcesPackageInfoSources source;
  const struct {
    const char* name;
    Table& t;
    std::size_t columns;
    std::string_view table;
  } cases[] = {
      {"contributor", contributor, 7, contributor.TableName()},
      {"file target", file_target, 13, file_target.TableName()},
      {"version file", version_file, 11, version_file.TableName()},
      {"version file target", version_file_target, 15, version_file_target.TableName()},
      {"package license", package_license, 7, package_license.TableName()},
      {"version license", version_license, 7, version_license.TableName()},
      {"repo", repo, 8, repo.TableName()},
      {"source", source, 6, source.TableName()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.Fields().size(), c.columns);
    EXPECT_EQ(c.t.Values().size(), c.columns);
  }
  EXPECT_EQ(file_target.TableName(), "md_files");
  EXPECT_EQ(repo.TableName(), "md_ver_repos");
  EXPECT_EQ(repo.RepoIdColumnName(), "repo_id");
}

TEST(CompoundsTest, VersionFileWithTargetScansNullTargetAsAbsent) {
  platform::sql::Rows rows(std::vector<std::string>(15, "c"));
  for (Value v : {Value(1), Value(2), Value(3), Value("f.jar"), Value("s256"), Value("s1"), Value("m5"), Value(),
                  Value(10), Value(""), Value(), Value(), Value(), Value(), Value()})
    rows.Append(v);
  auto got = ScanAll<CompoundFileVersionFileTarget>(rows);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto& c = got->front();
  EXPECT_EQ(c.Id, 1);
  EXPECT_EQ(c.VersionIdValue(), 3);
  EXPECT_EQ(c.Identifier(), 1);
  EXPECT_FALSE(c.IsLead);
  EXPECT_EQ(c.leadInteger, Value(0));  // a holder that received nothing reads as 0
  EXPECT_EQ(c.MimeType, std::nullopt);
  EXPECT_EQ(c.FileTargetId, std::nullopt);
  EXPECT_EQ(c.Arch, std::nullopt);
  EXPECT_EQ(c.CompilerVersion, std::nullopt);
}

TEST(CompoundsTest, EmptyJoinedOptionalTextIsAbsentAndWrittenAsNull) {
  CompoundContributorVersionContributor c;
  auto targets = c.Fields();
  *std::get<std::optional<std::string>*>(targets[5]) = "";
  c.PostScan();
  EXPECT_EQ(c.Email, std::nullopt);
  EXPECT_TRUE(c.Values()[5].is_null());
  EXPECT_EQ(c.UpdateableColumnsToValues(), std::nullopt);
}

TEST(CompoundsTest, UpdatableColumns) {
  CompoundRepoVersionRepo repo;
  repo.Id = 11;
  repo.RepoId = 99;
  repo.LeadFilePath = "a/b";
  auto m = repo.UpdateableColumnsToValues();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (ValueMap{{"lead_file_path", Value("a/b")}, {"lead_hash", Value()}}));
  EXPECT_EQ(repo.Identifier(), 11);

  CompoundLicenseVersionLicense license;
  license.Source = "s";
  license.Modified = 5;
  EXPECT_EQ(license.UpdateableColumnsToValues(), (ValueMap{{"modified", Value(5)}, {"source", Value("s")}}));
  CompoundSourcesPackageInfoSources source;
  source.Modified = 6;
  EXPECT_EQ(source.UpdateableColumnsToValues(), (ValueMap{{"modified", Value(6)}}));
  CompoundFileVersionFile file;
  EXPECT_EQ(file.UpdateableColumnsToValues(), std::nullopt);
}

}  // namespace
}  // namespace zv::metadata::db::models
