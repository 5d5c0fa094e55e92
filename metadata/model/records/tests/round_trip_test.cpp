// Every table record written with Values and read back with Fields and
// PostScan on a migrated database of each dialect: NULLs, empty optional
// texts, extreme integers, flags and bytes.
#include <gtest/gtest.h>

#include <limits>

#include "metadata/model/records/records.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::model::records {
namespace {

using base::db::Dialect;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const Bytes kBinary{std::string("\x00\x01\xff\xfe zero\x00", 11)};

// A record of type R filled by `fill`; the records are no aggregates.
template <class R, class F>
R Make(F fill) {
  R r;
  fill(r);
  return r;
}

class RoundTripTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto db = metadata::testing::MigratedDatabase::Open(GetParam());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
  }

  // Inserts `rows`, reads the table back ordered by its first column and
  // compares each record's values with what was written (an empty optional
  // text reads as absent).
  template <class R>
  void RoundTrip(std::vector<R> rows) {
    SCOPED_TRACE(std::string(R::TableName()));
    auto& bearer = *db_->bearer();
    const auto& cols = R::ColumnList();
    for (auto& r : rows) {
      std::vector<platform::sql::builder::Arg> args;
      for (auto& v : r.Values()) args.emplace_back(std::move(v));
      auto st = bearer.GetStmtBuilder().Insert(std::string(R::TableName())).Columns(cols).Values(args).ToSql();
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      auto n = bearer.ExecuteStatement(ctx_, st->text, st->args);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
    }
    auto q = bearer.GetStmtBuilder().Select(cols).From(std::string(R::TableName())).OrderBy({cols[0]}).ToSql();
    ASSERT_TRUE(q.has_value());
    auto result = bearer.ExecuteQuery(ctx_, q->text, q->args);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    auto read = ScanAll<R>(*result);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    ASSERT_EQ(read->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      auto targets = rows[i].Fields();
      NormalizeNullStrings(targets);
      auto want = rows[i].Values();
      auto got = (*read)[i].Values();
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t c = 0; c < want.size(); ++c) {
        EXPECT_EQ(got[c], want[c]) << "column " << cols[c];
      }
    }
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
};

TEST_P(RoundTripTest, EveryTable) {
  MetadataPackage p1;
  p1.Id = 1;
  p1.Pkgid = "npm://a";
  p1.Name = "A";
  p1.LowercaseName = "a";
  p1.PackageType = "npm";
  p1.Website = "";  // reads back absent
  p1.VcsUrl = "https://vcs";
  p1.Created = kMax;
  p1.Modified = kMin;
  p1.Edited = 0;
  p1.RespectsSemver = true;
  p1.MinWriteLevel = -1;
  p1.BaseModelComplete = false;
  MetadataPackage p2;
  p2.Id = kMax;
  p2.Pkgid = "npm://b";
  p2.Name = "B";
  p2.LowercaseName = "b";
  p2.PackageType = "npm";
  p2.TrimmedDescription = "\xE2\x82\xAC uni";
  p2.LatestVersionName = "1.0";
  p2.BaseModelComplete = true;
  RoundTrip(std::vector{p1, p2});

  MetadataVersion v1;
  v1.Id = 10;
  v1.PackageId = 1;
  v1.Name = "1.0";
  v1.LowercaseName = "1.0";
  v1.Ordinal = kMax;
  v1.VersionSize = kMin;
  v1.BaseModelComplete = true;
  MetadataVersion v2 = v1;
  v2.Id = 11;
  v2.Name = v2.LowercaseName = "2.0";
  v2.VersionSize.reset();
  v2.BaseModelComplete = false;
  RoundTrip(std::vector{v1, v2});

  RoundTrip(std::vector{Make<MetadataPackageDescription>([&](auto& r) { r.PackageId = 1; r.Description = kBinary; }),
                        Make<MetadataPackageDescription>([&](auto& r) { r.PackageId = kMax; r.Description = {}; })});
  MetadataPackageQualifier pq1, pq2;
  pq1.Id = 20, pq1.PackageId = 1, pq1.Name = "q", pq1.Value = "";
  pq2.Id = 21, pq2.PackageId = 1, pq2.Name = "r", pq2.Value = "v";
  RoundTrip(std::vector{pq1, pq2});
  MetadataPackageUserProperty pu1, pu2;
  pu1.Id = 22, pu1.PackageId = 1, pu1.Name = "u";
  pu2.Id = 23, pu2.PackageId = 1, pu2.Name = "w", pu2.Value = "x";
  RoundTrip(std::vector{pu1, pu2});
  MetadataPackageTag pt;
  pt.Id = 24, pt.PackageId = 1, pt.Value = "tag";
  RoundTrip(std::vector{pt});
  RoundTrip(std::vector{Make<MetadataPackageStats>([&](auto& r) { r.PackageId = 1; r.FollowerCount = kMax; r.DownloadCount = kMin; })});
  MetadataLicense l1, l2;
  l1.Id = 30, l1.Name = "MIT", l1.Description = "", l1.Url = "https://mit";
  l2.Id = 31, l2.Name = "BSD";
  RoundTrip(std::vector{l1, l2});
  RoundTrip(std::vector{Make<MetadataPackageLicense>([&](auto& r) { r.Id = 32; r.PackageId = 1; r.Name = "MIT"; r.Source = ""; r.Modified = kMax; })});
  RoundTrip(std::vector{Make<MetadataSource>([&](auto& r) { r.Id = 33; r.Name = "src"; r.Url = ""; })});
  RoundTrip(std::vector{Make<MetadataPackageInfoSource>([&](auto& r) { r.Id = 34; r.PackageId = 1; r.SourceId = 33; r.Modified = 5; })});
  RoundTrip(std::vector{Make<MetadataPackageVulnsSummary>([&](auto& r) { r.PackageId = 1; r.High = kMax; r.Medium = kMin; r.Low = 0; r.Info = 1; r.Unknown = -1; r.Skipped = 7; })});

  MetadataVersionQualifier vq;
  vq.Id = 40, vq.VersionId = 10, vq.Name = "q", vq.Value = "";
  RoundTrip(std::vector{vq});
  MetadataVersionUserProperty vu;
  vu.Id = 41, vu.VersionId = 10, vu.Name = "u", vu.Value = "v";
  RoundTrip(std::vector{vu});
  MetadataVersionTag vt;
  vt.Id = 42, vt.VersionId = 10, vt.Value = "t";
  RoundTrip(std::vector{vt});
  RoundTrip(std::vector{Make<MetadataVersionStats>([&](auto& r) { r.VersionId = 10; r.DownloadCount = kMax; })});
  RoundTrip(std::vector{Make<MetadataVersionLicense>([&](auto& r) { r.Id = 43; r.VersionId = 10; r.Name = "BSD"; r.Source = "s"; r.Modified = 0; })});
  RoundTrip(std::vector{Make<MetadataVersionVulnsSummary>([&](auto& r) { r.VersionId = 10; r.High = 1; r.Medium = 2; r.Low = 3; r.Info = 4; r.Unknown = kMin; r.Skipped = kMax; })});
  MetadataRepo r1;
  r1.Id = 50, r1.Name = "repo", r1.Url = "", r1.Type = "local";
  RoundTrip(std::vector{r1});
  MetadataVersionRepo vr1, vr2;
  vr1.Id = 51, vr1.VersionId = 10, vr1.RepoId = 50, vr1.LeadFilePath = "a/b.jar", vr1.LeadHash = "";
  vr2.Id = 52, vr2.VersionId = 11, vr2.RepoId = 50;
  RoundTrip(std::vector{vr1, vr2});
  MetadataContributor c1;
  c1.Id = 53, c1.Name = "me", c1.Type = "author", c1.Email = "", c1.Url = "https://me";
  RoundTrip(std::vector{c1});
  RoundTrip(std::vector{Make<MetadataVersionContributor>([&](auto& r) { r.Id = 54; r.VersionId = 10; r.ContributorId = 53; })});

  MetadataFileTarget ft1, ft2;
  ft1.Id = 60, ft1.Arch = "x86_64", ft1.Dist = "", ft1.Compiler = "gcc", ft1.CompilerVersion = "12";
  ft2.Id = 61;
  RoundTrip(std::vector{ft1, ft2});
  MetadataFile f1, f2;
  f1.Id = 70, f1.Name = "a.jar", f1.Sha256 = "s256", f1.Sha1 = "s1", f1.Md5 = "m5", f1.IsLead = true;
  f1.Length = kMax, f1.MimeType = "", f1.FileTargetId = 60;
  f2.Id = 71, f2.Name = "b.jar", f2.Sha256 = "t256", f2.Sha1 = "t1", f2.Md5 = "t5", f2.Length = 0;
  RoundTrip(std::vector{f1, f2});
  MetadataFileQualifier fq;
  fq.Id = 72, fq.FileId = 70, fq.Name = "classifier", fq.Value = "";
  RoundTrip(std::vector{fq});
  RoundTrip(std::vector{Make<MetadataFileVersion>([&](auto& r) { r.Id = 73; r.FileId = 70; r.VersionId = 10; })});

  RoundTrip(std::vector{Make<MetadataServer>([&](auto& r) { r.Id = "node-1"; r.Created = kMax; r.Modified = 1; r.Version = ""; r.LastHeartbeat = kMin; r.BaseUrl = "http://x"; r.NodeUniqueId = 1023; })});
  RoundTrip(std::vector{Make<MetadataSharedConfig>([&](auto& r) { r.Id = 80; r.ConfigName = "c"; r.Modified = 2; r.Data = kBinary; }),
                        Make<MetadataSharedConfig>([&](auto& r) { r.Id = 81; r.ConfigName = "d"; r.Modified = 3; r.Data = {}; })});
}

INSTANTIATE_TEST_SUITE_P(Dialects, RoundTripTest, ::testing::Values(ZV_ROUND_TRIP_DIALECTS),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });

}  // namespace
}  // namespace zv::metadata::model::records
