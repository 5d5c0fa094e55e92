// Whole versions written, read and deleted across the version tables.
#include <algorithm>
#include <set>
#include <thread>

#include "metadata/db/storage/versions/internal.h"
#include "metadata/db/storage/versions/tests/fixture.h"

namespace zv::metadata::db::storage::versions::testing {
namespace {

using metadata::common::queries::Operand;
using metadata::common::queries::VersionQueryPart;

class VersionStorageTest : public StorageDbTest {
 protected:
  Status Create(m::version::Model& v) {
    return h_->InTransaction([&](const zv::Context& ctx) -> Status {
      auto out = h_->versions->Create(ctx, v);
      if (!out.status) return out.status;
      if (!out.flag) return Fail(Error("nothing written"));
      return Ok();
    });
  }
  Status Update(m::version::Model& v) {
    return h_->InTransaction([&](const zv::Context& ctx) { return h_->versions->Update(ctx, v).status; });
  }
  // The version read back with every component.
  std::shared_ptr<m::version::Model> Read(const std::string& pkgid, const std::string& name) {
    VersionQuery q;
    VersionQueryPart part;
    part["$and"][VersionComponent::kPackage] = {{"pkgid", Operand(pkgid)}};
    part["$and"][VersionComponent::kVersion] = {{"name", Operand(name)}};
    q.Query = part;
    q.Projection = internal::FullProjection();
    auto got = h_->versions->FindByQuery(h_->ctx, q);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
    if (!got || got->size() != 1) return nullptr;
    return got->front();
  }
  std::int64_t Scalar(const std::string& sql) {
    auto rows = h_->db->bearer()->ExecuteQuery(h_->ctx, sql, {});
    return rows && !rows->empty() ? (*rows)[0].Int(0).value().value_or(-1) : -1;
  }
};

const std::vector<std::string> kVersionSideTables = {
    "md_versions",    "md_ver_qualifiers", "md_ver_user_properties", "md_ver_tags",         "md_ver_stats",
    "md_ver_licenses", "md_ver_vulns_sum", "md_ver_repos",           "md_ver_contributors", "md_files_versions"};

TEST_P(VersionStorageTest, CreateWritesEverySubEntity) {
  auto pkg = h_->AddPackage("npm://full");
  auto v = FullVersion(pkg.Pkgid, "1.0.0");
  v->Stats = std::make_shared<m::version::stat::Model>();
  v->Stats->DownloadCount = 99;  // the model's own stats are not written
  ASSERT_TRUE(Create(*v));
  EXPECT_EQ(v->Size, 20);  // two files of 10
  const std::pair<const char*, std::int64_t> counts[] = {
      {"md_versions", 1}, {"md_ver_qualifiers", 1}, {"md_ver_user_properties", 1}, {"md_ver_tags", 1},
      {"md_ver_stats", 1}, {"md_ver_licenses", 1}, {"md_ver_vulns_sum", 1}, {"md_ver_repos", 2},
      {"md_ver_contributors", 1}, {"md_files_versions", 2}, {"md_files", 2}, {"md_fil_qualifiers", 1},
      {"md_fil_targets", 1}, {"md_licenses", 1}, {"md_repos", 2}, {"md_contributors", 1},
  };
  for (const auto& [table, n] : counts) EXPECT_EQ(h_->Count(table), n) << table;
  EXPECT_EQ(Scalar("SELECT download_count FROM md_ver_stats"), 12);

  auto got = Read(pkg.Pkgid, "1.0.0");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Pkgid, pkg.Pkgid);
  EXPECT_EQ(got->Ordinal, 100000000999900);
  ASSERT_TRUE(got->Licenses && got->Licenses->size() == 1);
  EXPECT_EQ((*got->Licenses)[0]->Source, "s");
  ASSERT_TRUE(got->Files && got->Files->size() == 2);
  for (const auto& f : *got->Files) {
    if (f->Name != "a.jar") continue;
    EXPECT_EQ(f->Arch, "x86");
    ASSERT_TRUE(f->Qualifiers && f->Qualifiers->size() == 1);
  }
  ASSERT_TRUE(got->Repos && got->Repos->size() == 2);
  ASSERT_TRUE(got->Contributors && got->Contributors->size() == 1);
  EXPECT_EQ((*got->Contributors)[0]->Name, "alice");
  ASSERT_NE(got->VulnsSummary, nullptr);
  EXPECT_EQ(got->VulnsSummary->High, 2);
  ASSERT_NE(got->Stats, nullptr);
  EXPECT_EQ(got->Stats->DownloadCount, 12);
}

TEST_P(VersionStorageTest, CreateOfBareVersionAndUnknownPackage) {
  auto pkg = h_->AddPackage("npm://bare");
  auto v = std::make_shared<m::version::Model>();
  v->Pkgid = pkg.Pkgid;
  v->Name = "1.0.0";
  ASSERT_TRUE(Create(*v));
  EXPECT_EQ(h_->Count("md_versions"), 1);
  EXPECT_EQ(h_->Count("md_ver_stats"), 1);
  EXPECT_EQ(Scalar("SELECT download_count FROM md_ver_stats"), 0);

  auto lost = FullVersion("npm://nothing", "1.0.0");
  auto st = Create(*lost);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "cannot create version, could not find package npm://nothing for version 1.0.0");
  EXPECT_EQ(h_->Count("md_versions"), 1);
}

TEST_P(VersionStorageTest, UpdateBringsEverySubEntityInLine) {
  auto pkg = h_->AddPackage("npm://upd");
  auto v = FullVersion(pkg.Pkgid, "1.0.0");
  v->BaseModelComplete = true;
  ASSERT_TRUE(Create(*v));
  auto file_links = Ids("md_files_versions");
  auto license_links = Ids("md_ver_licenses");

  auto u = FullVersion(pkg.Pkgid, "1.0.0");
  u->BaseModelComplete = false;
  u->Tags = std::vector<std::shared_ptr<m::version::tag::Model>>{};
  u->Licenses = std::vector{License("MIT", "changed", 9), License("Apache")};
  u->Files = std::vector{File("a.jar", 'a', "x86"), File("c.txt", 'c')};
  u->Repos = std::vector{Repo("repo1", "a/1.0.0.jar", 1), Repo("repo2", "moved/x.jar", 2)};
  u->Contributors = std::vector{Contributor("bob")};
  u->VulnsSummary = nullptr;  // the stored summary stays
  ASSERT_TRUE(Update(*u));

  EXPECT_EQ(Scalar("SELECT base_model_complete FROM md_versions"), 1);
  EXPECT_EQ(h_->Count("md_ver_tags"), 0);
  EXPECT_EQ(h_->Count("md_ver_vulns_sum"), 1);
  EXPECT_EQ(Scalar("SELECT download_count FROM md_ver_stats"), 15);
  // Licenses: MIT updated in place, Apache added.
  auto licenses_after = Ids("md_ver_licenses");
  EXPECT_EQ(licenses_after.size(), 2u);
  EXPECT_TRUE(licenses_after.contains(*license_links.begin()));
  EXPECT_EQ(Scalar("SELECT modified FROM md_ver_licenses WHERE name = 'MIT'"), 9);
  // Files by difference: a.jar keeps its link, b.pom's goes, c.txt is new;
  // no file row is deleted.
  auto files_after = Ids("md_files_versions");
  EXPECT_EQ(files_after.size(), 2u);
  std::vector<std::int64_t> kept;
  std::set_intersection(file_links.begin(), file_links.end(), files_after.begin(), files_after.end(),
                        std::back_inserter(kept));
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(h_->Count("md_files"), 3);
  // Repositories: a moved lead path is a new link.
  EXPECT_EQ(h_->Count("md_ver_repos"), 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM md_ver_repos WHERE lead_file_path = 'moved/x.jar'"), 1);
  EXPECT_EQ(h_->Count("md_contributors"), 2);
  EXPECT_EQ(h_->Count("md_ver_contributors"), 1);

  auto got = Read(pkg.Pkgid, "1.0.0");
  ASSERT_NE(got, nullptr);
  ASSERT_TRUE(got->Files.has_value());
  std::set<std::string> names;
  for (const auto& f : *got->Files) names.insert(f->Name);
  EXPECT_EQ(names, (std::set<std::string>{"a.jar", "c.txt"}));

  // Counts of 0 leave the stats alone; the same counts add again.
  auto none = FullVersion(pkg.Pkgid, "1.0.0");
  none->Repos = std::vector{Repo("repo1", "a/1.0.0.jar")};
  ASSERT_TRUE(Update(*none));
  EXPECT_EQ(Scalar("SELECT download_count FROM md_ver_stats"), 15);

  auto missing = FullVersion(pkg.Pkgid, "9.9.9");
  auto st = Update(*missing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "could not find version [npm://upd @ 9.9.9]");
}

TEST_P(VersionStorageTest, DeletesLeaveNoVersionRows) {
  auto pkg = h_->AddPackage("npm://del");
  auto v = FullVersion(pkg.Pkgid, "1.0.0");
  ASSERT_TRUE(Create(*v));
  auto w = FullVersion(pkg.Pkgid, "2.0.0");
  ASSERT_TRUE(Create(*w));

  WriteOutcome out;
  ASSERT_TRUE(h_->InTransaction([&](const zv::Context& ctx) {
    out = h_->versions->DeleteByName(ctx, pkg.Pkgid, "1.0.0");
    return out.status;
  }));
  EXPECT_TRUE(out.flag);
  EXPECT_EQ(h_->Count("md_versions"), 1);
  ASSERT_TRUE(h_->InTransaction([&](const zv::Context& ctx) {
    out = h_->versions->DeleteByName(ctx, pkg.Pkgid, "1.0.0");
    return out.status;
  }));
  EXPECT_FALSE(out.flag);

  ASSERT_TRUE(h_->InTransaction([&](const zv::Context& ctx) {
    out = h_->versions->Delete(ctx, {pkg.Id});
    return out.status;
  }));
  EXPECT_TRUE(out.flag);
  for (const auto& t : kVersionSideTables) EXPECT_EQ(h_->Count(t), 0) << t;
  // Shared entities stay.
  EXPECT_EQ(h_->Count("md_files"), 2);
  EXPECT_EQ(h_->Count("md_licenses"), 1);

  auto empty = h_->AddPackage("npm://empty");
  ASSERT_TRUE(h_->InTransaction([&](const zv::Context& ctx) {
    out = h_->versions->Delete(ctx, {empty.Id});
    return out.status;
  }));
  EXPECT_TRUE(out.flag);
}

TEST_P(VersionStorageTest, DeleteVersionsWithoutRepos) {
  auto pkg = h_->AddPackage("npm://paths");
  std::vector<std::int64_t> ids;
  for (const char* name : {"1.0.0", "2.0.0", "3.0.0"}) {
    auto v = FullVersion(pkg.Pkgid, name);
    if (std::string(name) != "2.0.0") v->Repos = std::vector<std::shared_ptr<m::version::repo::Model>>{};
    ASSERT_TRUE(Create(*v));
  }
  auto rows = h_->versions_dao->FindByPackagesIds(h_->ctx, nullptr, {pkg.Id});
  ASSERT_TRUE(rows.has_value());
  for (const auto& r : *rows) ids.push_back(r.Id);
  std::vector<std::string> pkgids;
  ASSERT_TRUE(h_->InTransaction([&](const zv::Context& ctx) -> Status {
    auto got = h_->versions->DeleteVersionsWithoutRepos(ctx, ids);
    if (!got) return Fail(got.error());
    pkgids = *got;
    return Ok();
  }));
  EXPECT_EQ(pkgids, (std::vector<std::string>{pkg.Pkgid, pkg.Pkgid}));
  EXPECT_EQ(h_->Count("md_versions"), 1);
}

// A write that fails at a later step and is rolled back leaves nothing.
TEST_P(VersionStorageTest, FailedWriteRolledBackLeavesNothing) {
  auto pkg = h_->AddPackage("npm://rollback");
  auto v = FullVersion(pkg.Pkgid, "1.0.0-beta");
  v->Contributors = std::vector{Contributor("")};  // step 8 of 9 refuses it
  auto st = Create(*v);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "create failed. bad argument, contributor name cannot be empty");
  for (const auto& t : kVersionSideTables) EXPECT_EQ(h_->Count(t), 0) << t;
  EXPECT_EQ(h_->Count("md_files"), 0);
  EXPECT_EQ(h_->Count("md_fil_qualifiers"), 0);
}

INSTANTIATE_TEST_SUITE_P(
#ifdef ZV_SERVER_DIALECTS
    Servers, VersionStorageTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb)
#else
    Sqlite, VersionStorageTest, ::testing::Values(Dialect::kSqlite)
#endif
);

}  // namespace
}  // namespace zv::metadata::db::storage::versions::testing
