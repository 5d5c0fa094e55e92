// Repositories and version-repository links: statement shapes through an
// offline bearer, and the DAOs on migrated databases (SQLite here;
// PostgreSQL and MariaDB when built with ZV_SERVER_DIALECTS).
#include "metadata/db/daos/repos/repos_dao.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/base/db/database_bearer.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/model/version/repo/lead_hash.h"
#include "metadata/model/version/repo/repo.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::repos {
namespace {

using base::db::NewOfflineDatabaseBearer;
using model::version::repo::HashLeadPath;

TEST(ReposSqlTest, ShapesAndClauses) {
  auto ctx = zv::Context::Background();
  testing::DaoHarness<VersionReposDao> links(NewOfflineDatabaseBearer(Dialect::kPostgres), NewVersionReposDao);
  (void)links.dao->DeleteByRepoIdAndLeadPath(ctx, 3, "a_b%c^/d");
  auto call = links.Last();
  EXPECT_EQ(call.text,
            "SELECT id, version_id, lead_file_path FROM md_ver_repos WHERE repo_id = $1 AND (lead_file_path = $2 OR "
            "lead_file_path LIKE $3 ESCAPE '^')");
  EXPECT_EQ(call.args, (std::vector<Value>{Value(3), Value("a_b%c^/d"), Value("a^_b^%c^^/d/%")}));
  (void)links.dao->DeleteByRepoIdAndLeadPath(ctx, 3, "");
  EXPECT_EQ(links.Last().text, "SELECT id, version_id FROM md_ver_repos WHERE repo_id = $1");
  EXPECT_TRUE(links.loggers->logger->Has("Deleting version repos with lead file path =  for repo: 3"));

  testing::DaoHarness<VersionReposDao> mssql(NewOfflineDatabaseBearer(Dialect::kMssql), NewVersionReposDao);
  (void)mssql.dao->DeleteByRepoIdAndLeadPath(ctx, 3, "[a]");
  EXPECT_EQ(mssql.Last().args.at(2), Value("^[a]/%"));

  for (const FieldCriteria* v : std::vector<const FieldCriteria*>{nullptr, new FieldCriteria{{"name", Operand("x")}}}) {
    auto [clause, names] = links.dao->AppendClause(v);
    EXPECT_EQ(clause.Join, std::vector<std::string>{"md_ver_repos ON md_versions.id = md_ver_repos.version_id"});
    EXPECT_TRUE(names.empty());
    delete v;
  }
  (void)links.dao->FindByVersionIds(ctx, {});
  (void)links.dao->FindCompoundByVersionIds(ctx, {});
  (void)links.dao->FindByLeadPaths(ctx, {});
  EXPECT_TRUE(links.recording->Calls().empty());

  testing::DaoHarness<ReposDao> repos(NewOfflineDatabaseBearer(Dialect::kPostgres), NewReposDao);
  EXPECT_TRUE(repos.dao->AppendClause("md_ver_repos", nullptr).first.Join.empty());
  FieldCriteria values = {{"name", Operand("r")}, {"lead", Operand(1)}};
  auto [clause, names] = repos.dao->AppendClause("md_ver_repos", &values);
  EXPECT_EQ(clause.Join, std::vector<std::string>{"md_repos ON md_ver_repos.repo_id = md_repos.id"});
  EXPECT_EQ(names, std::vector<std::string>{"name"});
  (void)repos.dao->FindByIds(ctx, {7, 7, 7});
  auto ids = repos.Last();
  EXPECT_EQ(ids.text, "SELECT id, name, url, type FROM md_repos WHERE id IN ($1)");
  EXPECT_FALSE(repos.dao->Delete(ctx, "r").flag);
}

class ReposDbTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto db = metadata::testing::MigratedDatabase::Open(GetParam());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    repos_ = std::make_unique<testing::DaoHarness<ReposDao>>(db_->bearer(), NewReposDao);
    links_ = std::make_unique<testing::DaoHarness<VersionReposDao>>(db_->bearer(), NewVersionReposDao);
    model::records::MetadataPackage p;
    p.Id = 1;
    p.Pkgid = p.Name = p.LowercaseName = p.PackageType = "p";
    testing::InsertRow(ctx_, *db_->bearer(), p);
    std::vector<MetadataRepo> repos;
    for (std::int64_t r = 1; r <= 2; ++r) {
      MetadataRepo repo;
      repo.Id = r;
      repo.Name = "r" + std::to_string(r);
      repo.Type = "generic";
      repos.push_back(repo);
    }
    ASSERT_TRUE(repos_->dao->Create(ctx_, repos).flag);
  }
  void AddVersions(std::int64_t count) {
    for (std::int64_t v = 1; v <= count; ++v) {
      model::records::MetadataVersion row;
      row.Id = v;
      row.PackageId = 1;
      row.Name = row.LowercaseName = std::to_string(v);
      testing::InsertRow(ctx_, *db_->bearer(), row);
    }
  }
  static MetadataVersionRepo Link(std::int64_t id, std::int64_t version, std::int64_t repo, std::string path) {
    MetadataVersionRepo l;
    l.Id = id;
    l.VersionId = version;
    l.RepoId = repo;
    if (!path.empty()) {
      l.LeadFilePath = path;
      l.LeadHash = HashLeadPath(path);
    }
    return l;
  }
  std::vector<std::string> Paths(std::int64_t repo) {
    auto rows = db_->bearer()->ExecuteQuery(
        ctx_, "SELECT lead_file_path FROM md_ver_repos WHERE repo_id = " + std::to_string(repo), {});
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (std::size_t i = 0; rows && i < rows->size(); ++i) {
      std::optional<std::string> p;
      std::vector<model::records::ScanTarget> t = {&p};
      EXPECT_TRUE(model::records::ScanRow((*rows)[i], t));
      out.push_back(p.value_or(""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  zv::Context ctx_ = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::unique_ptr<testing::DaoHarness<ReposDao>> repos_;
  std::unique_ptr<testing::DaoHarness<VersionReposDao>> links_;
};

TEST_P(ReposDbTest, DeleteByRepoIdAndLeadPathTakesThePathAndBelowOnly) {
  // Paths that differ only in letter case or by a trailing blank are other
  // folders, on every engine.
  const std::vector<std::string> stored = {"a/b",   "a/b/x", "a/bc", "a/b/", "a/b//y", "50%/x", "50a/x", "a_b/x",
                                           "axb/x", "c^d/x", "cd/x", "^/x",  "",       "A/b/x", "a/B",   "a/b ",
                                           "Ökologie/x", "ökologie/x"};
  struct Case {
    const char* path;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"a/b", {"a/b", "a/b/", "a/b//y", "a/b/x"}},
      {"a/b/", {"a/b/", "a/b//y"}},
      {"50%", {"50%/x"}},
      {"a_b", {"a_b/x"}},
      {"c^d", {"c^d/x"}},
      {"^", {"^/x"}},
      {"zz", {}},
      {"A/b", {"A/b/x"}},
      {"a/b ", {"a/b "}},
      {"ökologie", {"ökologie/x"}},
  };
  AddVersions(static_cast<std::int64_t>(stored.size()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::int64_t> all_versions;
    for (std::size_t i = 0; i < stored.size(); ++i) all_versions.push_back(static_cast<std::int64_t>(i + 1));
    ASSERT_TRUE(links_->dao->DeleteByVersionIds(ctx_, all_versions).status);
    std::vector<MetadataVersionRepo> rows;
    for (std::size_t i = 0; i < stored.size(); ++i) rows.push_back(Link(i + 1, i + 1, 1, stored[i]));
    rows.push_back(Link(100, 1, 2, "a/b"));  // another repository
    ASSERT_TRUE(links_->dao->Create(ctx_, rows).flag);
    links_->recording->Reset();
    auto versions = links_->dao->DeleteByRepoIdAndLeadPath(ctx_, 1, c.path);
    ASSERT_TRUE(versions.has_value()) << versions.error().Text();
    EXPECT_EQ(versions->size(), c.removed.size());
    EXPECT_EQ(links_->recording->Statements(), c.removed.empty() ? 0u : 1u);
    auto left = Paths(1);
    for (const auto& r : c.removed) EXPECT_THAT(left, ::testing::Not(::testing::Contains(r)));
    EXPECT_EQ(left.size(), stored.size() - c.removed.size());
    EXPECT_EQ(Paths(2), std::vector<std::string>{"a/b"});
  }
  auto all = links_->dao->DeleteByRepoIdAndLeadPath(ctx_, 1, "");
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(Paths(1).empty());
  auto unknown = links_->dao->DeleteByRepoIdAndLeadPath(ctx_, 99, "a");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());
}

TEST_P(ReposDbTest, DeleteByRepoIdAndLeadPathInBatchesOf200) {
  AddVersions(3);
  std::vector<MetadataVersionRepo> rows;
  // 450 links over versions 3, 1, 2 in that first-row order.
  for (std::int64_t i = 0; i < 450; ++i) rows.push_back(Link(i + 1, i == 0 ? 3 : 1 + i % 2, 1, "a/" + std::to_string(i)));
  ASSERT_TRUE(links_->dao->Create(ctx_, rows).flag);
  links_->recording->Reset();
  auto versions = links_->dao->DeleteByRepoIdAndLeadPath(ctx_, 1, "a");
  ASSERT_TRUE(versions.has_value()) << versions.error().Text();
  std::vector<std::size_t> sizes;
  for (const auto& c : links_->recording->Calls()) {
    if (c.statement) sizes.push_back(c.args.size());
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre(200, 200, 50));
  // Rows come in the database's order; without ORDER BY all three report
  // the id order here.
  EXPECT_EQ(versions->size(), 3u);
  EXPECT_EQ(versions->front(), 3);
}

TEST_P(ReposDbTest, FindsAndPatches) {
  AddVersions(3);
  ASSERT_TRUE(links_->dao->Create(ctx_, {Link(1, 1, 1, "a/b"), Link(2, 1, 2, "c"), Link(3, 2, 1, "")}).flag);

  auto by_id = repos_->dao->FindByIds(ctx_, {1, 1, 1, 9});
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->size(), 1u);
  auto by_name = repos_->dao->FindByName(ctx_, {"r2", "r1", "r2", "nope"});
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->size(), 2u);
  EXPECT_EQ(by_name->at("r2").Id, 2);

  auto by_path = links_->dao->FindByLeadPaths(ctx_, {"a/b", "", "zz"});
  ASSERT_TRUE(by_path.has_value()) << by_path.error().Text();
  ASSERT_EQ(by_path->size(), 1u);
  EXPECT_EQ((*by_path)[0].Id, 1);

  auto compound = links_->dao->FindCompoundByVersionIds(ctx_, {1, 3});
  ASSERT_TRUE(compound.has_value()) << compound.error().Text();
  ASSERT_EQ(compound->size(), 1u);
  ASSERT_EQ(compound->at(1).size(), 2u);
  for (const auto& c : compound->at(1)) EXPECT_EQ(c.Name, "r" + std::to_string(c.RepoId));
  auto plain = links_->dao->FindByVersionIds(ctx_, {2});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->at(2)[0].LeadFilePath.has_value());

  auto stored = std::make_shared<CompoundRepoVersionRepo>(compound->at(1)[0]);
  stored->LeadFilePath = "moved";
  stored->LeadHash = HashLeadPath("moved");
  auto updated = links_->dao->UpdateAll(ctx_, {stored});
  ASSERT_TRUE(updated.status) << updated.status.error().Text();
  EXPECT_TRUE(updated.flag);
  auto moved = links_->dao->FindByLeadPaths(ctx_, {"moved"});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->size(), 1u);

  auto partial = links_->dao->DeleteAll(ctx_, {1, 999});
  EXPECT_TRUE(partial.status);
  EXPECT_FALSE(partial.flag);

  // InsertAll takes version repository models only, each checked before
  // its conversion, and writes nothing when one is refused.
  using RepoModel = model::version::repo::Model;
  std::int64_t next = 50;
  ToFullDbEntityFunc to_row = [&](const model::dbcommon::EntityModel& m) -> Result<std::shared_ptr<model::records::Table>> {
    const auto& repo = dynamic_cast<const RepoModel&>(m);
    return std::shared_ptr<model::records::Table>(std::make_shared<MetadataVersionRepo>(Link(next++, 3, 1, repo.LeadFilePath)));
  };
  auto model = [](std::string path) {
    auto m = std::make_shared<RepoModel>();
    m->LeadFilePath = std::move(path);
    return m;
  };
  struct OtherModel : model::dbcommon::EntityModel {
    bool IsEqualUpdateabaleFields(const model::dbcommon::DbEntity&) const override { return false; }
    bool IsSameEntity(const model::dbcommon::DbEntity&) const override { return false; }
    Result<std::shared_ptr<model::dbcommon::DbEntity>> Merge(const model::dbcommon::DbEntity&) const override {
      return Fail(Error("no merge"));
    }
  };
  auto refused = links_->dao->InsertAll(ctx_, to_row, {model("x/1"), std::make_shared<OtherModel>()});
  EXPECT_FALSE(refused.flag);
  ASSERT_FALSE(refused.status);
  EXPECT_NE(refused.status.error().Text().find("to type *repo.Model"), std::string::npos) << refused.status.error().Text();
  EXPECT_EQ(next, 51);
  auto inserted = links_->dao->InsertAll(ctx_, to_row, {model("x/2"), model("x/3")});
  ASSERT_TRUE(inserted.status) << inserted.status.error().Text();
  EXPECT_TRUE(inserted.flag);
  auto found = links_->dao->FindByLeadPaths(ctx_, {"x/1", "x/2", "x/3"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 2u);
}

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, ReposDbTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, ReposDbTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace
}  // namespace zv::metadata::db::daos::repos
