#include "metadata/model/records/compounds.h"

#include <gtest/gtest.h>

namespace zv::metadata::model::records {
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

// Rows of a version file with its target; `sha256` long enough to live
// outside the string, `length` as text that converts.
platform::sql::Rows VersionFileRows(std::initializer_list<std::string> sha256s) {
  platform::sql::Rows rows(std::vector<std::string>(15, "c"));
  std::int64_t id = 0;
  for (const auto& sha : sha256s) {
    ++id;
    for (Value v : {Value(id), Value(2), Value(3), Value("f.jar"), Value(sha), Value("s1"), Value("m5"), Value(1),
                    Value("10"), Value("application/java-archive"), Value(7), Value("x86_64"), Value(""), Value(),
                    Value("12")})
      rows.Append(v);
  }
  return rows;
}

TEST(CompoundsTest, HandedOverRowsReadAsCopiedOnesAndAppend) {
  const std::string long_sha(64, 'a');
  auto copied = ScanAll<CompoundFileVersionFileTarget>(VersionFileRows({long_sha, "b"}));
  platform::sql::Rows source = VersionFileRows({long_sha, "b"});
  auto kept = ScanAll<CompoundFileVersionFileTarget>(source);
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(source[0].At(4), Value(long_sha));  // a const scan leaves the rows alone
  ASSERT_EQ(copied->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& a = (*copied)[i];
    const auto& b = (*kept)[i];
    EXPECT_EQ(a.Values(), b.Values());
    EXPECT_EQ(a.IsLead, b.IsLead);
  }
  const auto& first = copied->front();
  EXPECT_EQ(first.Sha256, long_sha);
  EXPECT_EQ(first.Length, 10);  // converted from text
  EXPECT_TRUE(first.IsLead);
  EXPECT_EQ(first.MimeType, "application/java-archive");
  EXPECT_EQ(first.Dist, std::nullopt);  // empty text reads absent
  EXPECT_EQ(first.Compiler, std::nullopt);
  EXPECT_EQ(first.CompilerVersion, "12");

  std::vector<CompoundFileVersionFileTarget> out(1);
  out[0].Id = 99;
  ASSERT_TRUE(ScanAllInto(VersionFileRows({"c"}), out).has_value());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Id, 99);
  EXPECT_EQ(out[1].Sha256, "c");

  platform::sql::Rows bad(std::vector<std::string>(15, "c"));
  for (int i = 0; i < 15; ++i) bad.Append(i == 3 ? Value() : Value(1));  // NULL into a plain text
  auto failed = ScanAll<CompoundFileVersionFileTarget>(std::move(bad));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("column index 3"), std::string::npos) << failed.error().Text();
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
}  // namespace zv::metadata::model::records
