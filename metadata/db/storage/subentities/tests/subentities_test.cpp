// The named sub-entities of versions: find-or-create, links by difference,
// batch reads and clauses.

#include "metadata/db/storage/versions/tests/fixture.h"

namespace zv::metadata::db::storage::versions::testing {
namespace {

class SubEntityTest : public StorageDbTest {
 protected:
  void SetUp() override {
    StorageDbTest::SetUp();
    if (HasFatalFailure()) return;
    pkg_ = h_->AddPackage("npm://subs");
    auto v = std::make_shared<m::version::Model>();
    v->Pkgid = pkg_.Pkgid;
    v->Name = "1.0.0";
    ASSERT_TRUE(h_->InTransaction([&](const zv::Context& ctx) { return h_->versions->Create(ctx, *v).status; }));
    auto rows = h_->versions_dao->FindByPackagesIds(h_->ctx, nullptr, {pkg_.Id});
    ASSERT_TRUE(rows && rows->size() == 1);
    version_ = rows->front();
  }
  // The one result an asynchronous read sends.
  template <class R>
  R ReadAsync(daos::VersionSub<R>& sub, std::vector<std::int64_t> ids) {
    auto queue = std::make_shared<daos::ResultChannel<R>>();
    sub.FindByVersionIdsAsync(h_->ctx, std::move(ids), queue);
    auto value = queue->Receive(h_->ctx);
    EXPECT_TRUE(value.has_value());
    return value ? std::move(*value) : R{};
  }

  model::records::MetadataPackage pkg_;
  model::records::MetadataVersion version_;
};

TEST_P(SubEntityTest, CreateNamesAndRepeats) {
  h_->recording->Reset();
  auto empty = Write([&](const zv::Context& ctx) { return h_->contributors->Create(ctx, version_, {}); });
  EXPECT_TRUE(empty.flag && empty.status);
  EXPECT_EQ(h_->recording->Calls().size(), 0u);

  // An empty name is refused before the database is touched.
  struct Refusal {
    const char* what;
    std::function<WriteOutcome(const zv::Context&)> write;
    const char* message;
  };
  const Refusal refusals[] = {
      {"contributor", [&](const zv::Context& c) { return h_->contributors->Create(c, version_, {Contributor("")}); },
       "create failed. bad argument, contributor name cannot be empty"},
      {"repo", [&](const zv::Context& c) { return h_->repos->Create(c, version_, {Repo("", "x")}); },
       "create failed. bad argument, repo name cannot be empty"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    auto before = h_->recording->Statements();
    auto out = r.write(h_->ctx);
    ASSERT_FALSE(out.status.has_value());
    EXPECT_EQ(out.status.error().Text(), r.message);
    EXPECT_EQ(h_->recording->Statements(), before);
  }

  // The same name twice: one entity, two links, read back twice.
  auto twice = Write([&](const zv::Context& ctx) {
    return h_->contributors->Create(ctx, version_, {Contributor("carol"), Contributor("carol")});
  });
  EXPECT_TRUE(twice.flag && twice.status);
  EXPECT_EQ(h_->Count("md_contributors"), 1);
  EXPECT_EQ(h_->Count("md_ver_contributors"), 2);
  auto read = ReadAsync<VersionContributorsResult>(*h_->contributors, {version_.Id, version_.Id});
  EXPECT_FALSE(read.Err.has_value());
  ASSERT_EQ(read.Models[version_.Id].size(), 2u);

  // A license without a name is stored like any other.
  auto nameless = Write([&](const zv::Context& ctx) { return h_->licenses->Create(ctx, version_, {License("")}); });
  EXPECT_TRUE(nameless.flag && nameless.status);
  EXPECT_EQ(h_->Count("md_licenses"), 1);

  // An empty id list sends an empty map without reading.
  auto before = h_->recording->Calls().size();
  auto none = ReadAsync<VersionContributorsResult>(*h_->contributors, {});
  EXPECT_TRUE(none.Models.empty());
  EXPECT_EQ(h_->recording->Calls().size(), before);
}

TEST_P(SubEntityTest, UpdateByDifference) {
  ASSERT_TRUE(Write([&](const zv::Context& c) {
                return h_->licenses->Create(c, version_, {License("MIT"), License("BSD")});
              }).status);
  auto ids = Ids("md_ver_licenses");
  // MIT's source changes in place, BSD goes, Apache comes.
  auto out = Write([&](const zv::Context& c) {
    return h_->licenses->Update(c, version_.Id, {License("MIT", "other", 7), License("Apache")});
  });
  ASSERT_TRUE(out.status) << out.status.error().Text();
  EXPECT_TRUE(out.flag);
  auto after = Ids("md_ver_licenses");
  EXPECT_EQ(after.size(), 2u);
  std::vector<std::int64_t> kept;
  std::set_intersection(ids.begin(), ids.end(), after.begin(), after.end(), std::back_inserter(kept));
  EXPECT_EQ(kept.size(), 1u);
  auto read = ReadAsync<VersionLicensesResult>(*h_->licenses, {version_.Id});
  ASSERT_EQ(read.Models[version_.Id].size(), 2u);
  for (const auto& l : read.Models[version_.Id]) {
    if (l->Name == "MIT") {
      EXPECT_EQ(l->Source, "other");
    }
  }

  // A repository whose lead path moved is a new link; one whose URL changed is not.
  ASSERT_TRUE(Write([&](const zv::Context& c) { return h_->repos->Create(c, version_, {Repo("r", "a/x.jar")}); }).status);
  auto repo_ids = Ids("md_ver_repos");
  auto moved = Repo("r", "a/x.jar");
  moved->Url = "http://elsewhere";
  ASSERT_TRUE(Write([&](const zv::Context& c) { return h_->repos->Update(c, version_.Id, {moved}); }).status);
  EXPECT_EQ(Ids("md_ver_repos"), repo_ids);
  ASSERT_TRUE(Write([&](const zv::Context& c) { return h_->repos->Update(c, version_.Id, {Repo("r", "b/x.jar")}); }).status);
  auto repo_after = Ids("md_ver_repos");
  EXPECT_EQ(repo_after.size(), 1u);
  EXPECT_NE(repo_after, repo_ids);

  // A contributor whose type changed keeps the stored contributor.
  ASSERT_TRUE(Write([&](const zv::Context& c) { return h_->contributors->Create(c, version_, {Contributor("dan")}); }).status);
  auto changed = Contributor("dan");
  changed->Type = "maintainer";
  ASSERT_TRUE(Write([&](const zv::Context& c) { return h_->contributors->Update(c, version_.Id, {changed}); }).status);
  auto people = ReadAsync<VersionContributorsResult>(*h_->contributors, {version_.Id});
  ASSERT_EQ(people.Models[version_.Id].size(), 1u);
  EXPECT_EQ(people.Models[version_.Id][0]->Type, "author");

  // An empty list deletes every link and reports true.
  auto cleared = Write([&](const zv::Context& c) { return h_->licenses->Update(c, version_.Id, {}); });
  EXPECT_TRUE(cleared.flag && cleared.status);
  EXPECT_EQ(h_->Count("md_ver_licenses"), 0);
  // Deleting the links of a parent without links reports false.
  auto again = Write([&](const zv::Context& c) { return h_->licenses->Delete(c, {version_.Id}); });
  EXPECT_TRUE(again.status);
  EXPECT_FALSE(again.flag);
}

// A license link names its license without a foreign key: a link whose
// license is gone is left out of the read, with a warning.
TEST_P(SubEntityTest, LinkWithoutItsEntityIsSkipped) {
  ASSERT_TRUE(Write([&](const zv::Context& c) {
                return h_->licenses->Create(c, version_, {License("GPL"), License("MIT")});
              }).status);
  auto gone = h_->db->bearer()->ExecuteStatement(h_->ctx, "DELETE FROM md_licenses WHERE name = 'GPL'", {});
  ASSERT_TRUE(gone.has_value());
  auto read = ReadAsync<VersionLicensesResult>(*h_->licenses, {version_.Id});
  EXPECT_FALSE(read.Err.has_value());
  ASSERT_EQ(read.Models[version_.Id].size(), 1u);
  EXPECT_EQ(read.Models[version_.Id][0]->Name, "MIT");
  bool warned = false;
  for (const auto& line : h_->loggers->logger->Lines()) warned |= line.find("its entity GPL is missing") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_P(SubEntityTest, ClausesReportUnknownFields) {
  daos::FieldCriteria known = {{"name", metadata::common::queries::Operand("alice")}};
  auto [clause, keys] = h_->contributors->AppendClause(&known);
  EXPECT_EQ(keys, std::vector<std::string>{"name"});
  EXPECT_EQ(clause.Join.size(), 2u);
  daos::FieldCriteria unknown = {{"name", metadata::common::queries::Operand("a")},
                                 {"shoe_size", metadata::common::queries::Operand(1)}};
  EXPECT_EQ(h_->contributors->AppendClause(&unknown).second.size(), 1u);
  auto [none, none_keys] = h_->repos->AppendClause(nullptr);
  EXPECT_TRUE(none_keys.empty());
}

INSTANTIATE_TEST_SUITE_P(
#ifdef ZV_SERVER_DIALECTS
    Servers, SubEntityTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb)
#else
    Sqlite, SubEntityTest, ::testing::Values(Dialect::kSqlite)
#endif
);

}  // namespace
}  // namespace zv::metadata::db::storage::versions::testing
