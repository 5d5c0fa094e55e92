// Whole packages written, read, updated and deleted across the package
// tables, on SQLite or (built with ZV_SERVER_DIALECTS) PostgreSQL and
// MariaDB.
#include <algorithm>
#include <set>

#include "metadata/base/db/context_keys.h"
#include "metadata/db/storage/packages/tests/fixture.h"

namespace zv::metadata::db::storage::packages::testing {
namespace {

using metadata::common::queries::Operand;
using metadata::common::queries::PackageQueryPart;

const std::vector<std::string> kPackageTables = {
    "md_packages",     "md_pkg_qualifiers", "md_pkg_user_properties", "md_pkg_tags",
    "md_pkg_stats",    "md_pkg_vulns_sum",  "md_pkg_descriptions",    "md_pkg_licenses",
    "md_pkg_info_sources", "md_versions",   "md_ver_qualifiers",      "md_ver_user_properties",
    "md_ver_tags",     "md_ver_stats",      "md_ver_licenses",        "md_ver_vulns_sum",
    "md_ver_repos",    "md_ver_contributors", "md_files_versions"};

// The body of a model with its versions in name order, so that two reads
// compare whatever order the versions came in.
nlohmann::json Body(const PackageModel& p) {
  auto j = p.ToRequestModel();
  if (j.contains("versions")) {
    auto& vs = j["versions"];
    std::sort(vs.begin(), vs.end(),
              [](const auto& a, const auto& b) { return a.value("name", "") < b.value("name", ""); });
  }
  return j;
}

using PackageStorageTest = PackageDbTest;

TEST_P(PackageStorageTest, CreateThenReadWithEveryComponentGivesTheModelBack) {
  auto p = FullPackage("npm://full", {"1.0.0", "2.0.0"});
  MustCreate(*p);
  for (const auto& table : kPackageTables) EXPECT_GT(h_->Count(table), 0) << table;
  EXPECT_EQ(Scalar("SELECT download_count FROM md_pkg_stats"), 24);  // 5 + 7 for each version
  EXPECT_EQ(Scalar("SELECT follower_count FROM md_pkg_stats"), 3);

  auto got = Read("npm://full");
  ASSERT_NE(got, nullptr);
  // What the read adds: the summed downloads, and what the version storage
  // fills in on its own (ordinals, version stats).
  p->Stats->DownloadCount = 24;
  auto want = Body(*p);
  auto have = Body(*got);
  ASSERT_EQ(want["versions"].size(), have["versions"].size());
  for (std::size_t i = 0; i < have["versions"].size(); ++i) {
    for (const char* key : {"ordinal", "stats"}) {
      if (have["versions"][i].contains(key)) want["versions"][i][key] = have["versions"][i][key];
    }
  }
  EXPECT_EQ(want, have) << want.dump(1) << "\n" << have.dump(1);
}

TEST_P(PackageStorageTest, CreateOfABarePackageWritesTheRowAndAZeroStatsRow) {
  PackageModel p;
  p.Pkgid = "npm://bare";
  p.Name = "bare";
  p.PackageType = "npm";
  MustCreate(p);
  EXPECT_EQ(h_->Count("md_packages"), 1);
  EXPECT_EQ(h_->Count("md_pkg_stats"), 1);
  EXPECT_EQ(Scalar("SELECT follower_count + download_count FROM md_pkg_stats"), 0);
  for (const char* t : {"md_pkg_qualifiers", "md_pkg_vulns_sum", "md_pkg_descriptions", "md_versions"}) {
    EXPECT_EQ(h_->Count(t), 0) << t;
  }
}

TEST_P(PackageStorageTest, UpdateWithAStaleExpectedNameChangesNothing) {
  auto p = FullPackage("npm://guard", {"1.0.0"});
  MustCreate(*p);
  auto u = FullPackage("npm://guard", {"1.0.0", "3.0.0"});
  u->Website = "https://changed.test";
  u->Tags = std::vector<std::shared_ptr<m::package::tag::Model>>{};
  const auto before = h_->recording->Statements();
  for (const char* expected : {"0.9.0", ""}) {
    auto out = Write([&](const zv::Context& ctx) { return s_->Update(ctx, "npm://guard", *u, expected); });
    ASSERT_FALSE(out.status.has_value()) << expected;
    EXPECT_EQ(out.status.error().Text(),
              "failed to add due to unexpected latest version value in DB. retry expected");
  }
  EXPECT_EQ(h_->recording->Statements(), before + 2);  // the guarded updates alone
  auto got = Read("npm://guard");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Website, "https://example.test/npm://guard");
  EXPECT_EQ(got->Tags->size(), 1u);
  EXPECT_EQ(got->Versions->size(), 1u);
  // The unknown pkgid.
  auto missing = Write([&](const zv::Context& ctx) { return s_->Update(ctx, "npm://none", *u, "1.0.0"); });
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().Text(), "update package failed, could not find package with pkgid npm://guard");
}

TEST_P(PackageStorageTest, UpdateWritesTheNewStateAndAddsDownloads) {
  auto p = FullPackage("npm://upd", {"1.0.0"});
  p->BaseModelComplete = true;
  MustCreate(*p);
  auto u = FullPackage("npm://upd", {"1.0.0", "2.0.0"});  // 1.0.0 updated, 2.0.0 created
  u->VulnsSummary = nullptr;                               // the stored summary stays
  u->Versions->at(0)->Pkgid = "npm://elsewhere";           // written under the package's pkgid
  u->Tags->front()->Value = "cli";
  ASSERT_FALSE(u->BaseModelComplete);
  auto out = Write([&](const zv::Context& ctx) { return s_->Update(ctx, "npm://upd", *u, "1.0.0"); });
  ASSERT_TRUE(out.status.has_value()) << out.status.error().Text();
  EXPECT_TRUE(out.flag);
  EXPECT_TRUE(u->BaseModelComplete);
  EXPECT_EQ(u->Versions->at(0)->Pkgid, "npm://upd");
  auto got = Read("npm://upd");
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->BaseModelComplete);
  EXPECT_EQ(got->LatestVersionName, "2.0.0");
  EXPECT_EQ(got->Versions->size(), 2u);
  ASSERT_TRUE(got->Tags && got->Tags->size() == 1);
  EXPECT_EQ(got->Tags->front()->Value, "cli");
  ASSERT_NE(got->VulnsSummary, nullptr);
  EXPECT_EQ(got->VulnsSummary->Skipped, 4);
  EXPECT_EQ(got->Stats->DownloadCount, 12 + 24);  // created with 12, added 24

  // Versions without downloads leave the stats row alone; versions the
  // model omits stay.
  auto v = FullPackage("npm://upd", {});
  v->Versions = std::vector<std::shared_ptr<m::version::Model>>{};
  v->LatestVersionName = "2.0.0";
  ASSERT_TRUE(Write([&](const zv::Context& ctx) { return s_->Update(ctx, "npm://upd", *v, "2.0.0"); }).flag);
  got = Read("npm://upd");
  EXPECT_EQ(got->Stats->DownloadCount, 36);
  EXPECT_EQ(got->Versions->size(), 2u);
}

// A PATCH that empties the description: every read, with or without the
// description component, answers the empty text.
TEST_P(PackageStorageTest, EmptyDescriptionReadsBackEmptyWithEveryProjection) {
  auto p = FullPackage("npm://desc", {});
  p->Description = std::string(1500, 'd');
  MustCreate(*p);
  EXPECT_EQ(Read("npm://desc", {PackageComponent::kDescription})->Description.size(), 1500u);
  EXPECT_EQ(Read("npm://desc", {})->Description.size(), 1024u);

  auto stored = s_->FindByPkgIdWithSpecificVersions(h_->ctx, "npm://desc", {});
  ASSERT_TRUE(stored.has_value());
  PackageModel patch;
  patch.Description = "";
  auto merged = stored->Package->MergePatch(patch, nlohmann::json{{"description", ""}});
  ASSERT_TRUE(merged.has_value());
  auto out = Write([&](const zv::Context& ctx) { return s_->Update(ctx, "npm://desc", **merged, ""); });
  ASSERT_TRUE(out.status.has_value()) << out.status.error().Text();
  ASSERT_TRUE(out.flag);
  EXPECT_EQ(h_->Count("md_pkg_descriptions"), 0);
  for (const auto& projection : std::vector<std::vector<PackageComponent>>{
           {}, {PackageComponent::kDescription}, AllComponents()}) {
    auto got = Read("npm://desc", projection);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Description, "") << projection.size();
  }
  auto with = s_->FindByPkgIdWithSpecificVersions(h_->ctx, "npm://desc", {});
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->Package->Description, "");
}

TEST_P(PackageStorageTest, UpdateMainFieldsKeepsEveryOtherColumn) {
  auto p = FullPackage("npm://main", {"1.0.0"});
  p->BaseModelComplete = true;
  p->MinWriteLevel = 7;
  MustCreate(*p);
  const auto descriptions = h_->Count("md_pkg_descriptions");
  const auto sources = h_->Count("md_pkg_info_sources");

  PackageModel main;
  main.Pkgid = "npm://main";
  main.Name = "other name";
  main.LatestVersionName = "1.1.0";
  main.RespectsSemver = true;
  auto t = std::make_shared<m::package::tag::Model>();
  t->Value = "fresh";
  main.Tags = std::vector{t};
  auto stale = Write([&](const zv::Context& ctx) { return s_->UpdateMainFields(ctx, main, "0.1.0"); });
  ASSERT_FALSE(stale.status.has_value());
  EXPECT_EQ(stale.status.error().Text(),
            "failed to update package's 'other name' main fields from version '1.1.0'. retry expected");
  auto out = Write([&](const zv::Context& ctx) { return s_->UpdateMainFields(ctx, main, "1.0.0"); });
  ASSERT_TRUE(out.status.has_value()) << out.status.error().Text();
  auto got = Read("npm://main");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->LatestVersionName, "1.1.0");
  EXPECT_TRUE(got->RespectsSemver);
  EXPECT_EQ(got->Name, "npm://main");
  EXPECT_EQ(got->Website, "https://example.test/npm://main");
  EXPECT_EQ(got->Description, "a package");
  EXPECT_TRUE(got->BaseModelComplete);
  EXPECT_EQ(got->MinWriteLevel, 7);
  ASSERT_TRUE(got->Tags && got->Tags->size() == 1);
  EXPECT_EQ(got->Tags->front()->Value, "fresh");
  EXPECT_EQ(got->Versions->size(), 1u);
  EXPECT_EQ(h_->Count("md_pkg_descriptions"), descriptions);
  EXPECT_EQ(h_->Count("md_pkg_info_sources"), sources);

  main.Pkgid = "npm://none";
  auto missing = Write([&](const zv::Context& ctx) { return s_->UpdateMainFields(ctx, main, ""); });
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().Text(), "Could not find package with pkgid npm://none");
}

TEST_P(PackageStorageTest, DeleteLeavesOnlyTheSharedEntities) {
  auto keep = FullPackage("npm://keep", {"1.0.0"});
  MustCreate(*keep);
  std::map<std::string, std::int64_t> kept;
  for (const auto& t : kPackageTables) kept[t] = h_->Count(t);
  auto p = FullPackage("npm://gone", {"1.0.0", "2.0.0"});
  MustCreate(*p);
  const auto files = h_->Count("md_files");
  const auto licenses = h_->Count("md_licenses");

  h_->recording->Reset();
  auto out = Write([&](const zv::Context& ctx) { return s_->Delete(ctx, "npm://gone"); });
  ASSERT_TRUE(out.status.has_value()) << out.status.error().Text();
  EXPECT_TRUE(out.flag);
  for (const auto& t : kPackageTables) EXPECT_EQ(h_->Count(t), kept[t]) << t;
  EXPECT_EQ(h_->Count("md_files"), files);
  EXPECT_EQ(h_->Count("md_licenses"), licenses);
  // The package row goes last.
  std::string last;
  for (const auto& call : h_->recording->Calls()) {
    if (call.statement && call.text.rfind("DELETE", 0) == 0) last = call.text;
  }
  EXPECT_NE(last.find("md_packages"), std::string::npos) << last;

  auto again = Write([&](const zv::Context& ctx) { return s_->Delete(ctx, "npm://gone"); });
  EXPECT_TRUE(again.status.has_value());
  EXPECT_FALSE(again.flag);
}

TEST_P(PackageStorageTest, PackagesWithoutVersionsAreDeletedInBatchesOf200) {
  auto with = FullPackage("npm://with", {"1.0.0"});
  MustCreate(*with);
  PackageModel bare;
  bare.Pkgid = "npm://bare";
  bare.Name = "bare";
  MustCreate(bare);
  std::vector<std::string> pkgids = {"npm://bare", "npm://with"};
  for (int i = 0; i < 448; ++i) pkgids.push_back("npm://absent" + std::to_string(i));
  pkgids.push_back("npm://bare");  // read and deleted once
  h_->recording->Reset();
  auto st = h_->InTransaction([&](const zv::Context& ctx) {
    return s_->DeletePackagesWithoutVersions(
        ctx.WithValue(base::db::kForceNoParallel, std::string("true")), pkgids);
  });
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // The batched reads, not the delete's own lookup of the package it
  // removes (which has the pkgid condition outside a group).
  std::vector<std::size_t> selects;
  for (const auto& call : h_->recording->Calls()) {
    if (!call.statement && call.text.find("FROM md_packages") != std::string::npos &&
        call.text.find("(md_packages.pkgid IN") != std::string::npos) {
      selects.push_back(call.args.size());
    }
  }
  EXPECT_EQ(selects, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(h_->Count("md_packages"), 1);
  ASSERT_NE(Read("npm://with"), nullptr);
  EXPECT_TRUE(s_->DeletePackagesWithoutVersions(h_->ctx, {}).has_value());
}

INSTANTIATE_TEST_SUITE_P(
#ifdef ZV_SERVER_DIALECTS
    Servers, PackageStorageTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb)
#else
    Sqlite, PackageStorageTest, ::testing::Values(Dialect::kSqlite)
#endif
);

}  // namespace
}  // namespace zv::metadata::db::storage::packages::testing
