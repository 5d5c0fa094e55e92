// The property DAO family on migrated databases: the package side on every
// engine, and the version side where it differs (ids as given, tags).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "commons/log/testing/recording_logger.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/packages/properties_daos.h"
#include "metadata/db/daos/packages/tests/packages_dao_db_cases.h"
#include "metadata/db/daos/versions/properties_daos.h"
#include "metadata/testing/migrated_database.h"
#include "platform/sql/builder/dialect.h"

namespace zv::metadata::db::daos::packages::testing {
namespace {

using QualifierModel = model::package::qualifier::Model;
using UserPropertyModel = model::package::userproperty::Model;
using TagModel = model::package::tag::Model;
using model::records::MetadataPackageQualifier;
using model::records::MetadataPackageTag;
using model::records::MetadataPackageUserProperty;
using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

class PropertiesTest : public PackagesDaoDbTest {
 protected:
  void SetUp() override {
    PackagesDaoDbTest::SetUp();
    if (HasFatalFailure()) return;
    ids_ = storage::common::NewIdGeneratorWithClock(log_, 1, 10, storage::common::WallClock());
    qualifiers_ = NewPackageQualifiersDao(*container_, ids_);
    tags_ = NewPackageTagsDao(*container_, ids_);
    properties_ = NewPackageUserPropertiesDao(*container_, ids_);
    Seed({Package(1, "a"), Package(2, "b"), Package(3, "c")});
  }

  static MetadataPackageQualifier Qualifier(std::int64_t id, std::int64_t owner, std::string name,
                                            std::optional<std::string> value) {
    MetadataPackageQualifier q;
    q.Id = id;
    q.PackageId = owner;
    q.Name = std::move(name);
    q.Value = std::move(value);
    return q;
  }
  template <class M>
  static std::shared_ptr<M> Wanted(std::string name, std::string value) {
    auto m = std::make_shared<M>();
    m->Name = std::move(name);
    m->Value = std::move(value);
    return m;
  }
  // The owner's rows as (name, value) pairs, sorted, and their ids.
  template <class D>
  std::pair<Pairs, std::set<std::int64_t>> Stored(D& dao, std::int64_t owner) {
    auto found = dao.FindByPackageIds(ctx_, {owner});
    EXPECT_TRUE(found.has_value()) << found.error().Text();
    Pairs pairs;
    std::set<std::int64_t> ids;
    if (!found || !found->contains(owner)) return {pairs, ids};
    for (const auto& r : found->at(owner)) {
      pairs.emplace_back(r.Name, r.Value);
      ids.insert(r.Id);
    }
    std::sort(pairs.begin(), pairs.end());
    return {pairs, ids};
  }

  commons::log::testing::RecordingLogger log_;
  std::shared_ptr<storage::common::IdGenerator> ids_;
  std::unique_ptr<PackageQualifiersDao> qualifiers_;
  std::unique_ptr<PackageTagsDao> tags_;
  std::unique_ptr<PackageUserPropertiesDao> properties_;
};

TEST_P(PropertiesTest, QualifierPatches) {
  struct Case {
    const char* name;
    Pairs stored;
    std::vector<std::pair<std::string, std::string>> wanted;
    Pairs want;
    std::size_t kept;  // stored ids still there
    std::size_t inserts;
    bool deletes;
  };
  const std::vector<Case> cases = {
      {"two equal wanted over one stored", {{"os", "linux"}}, {{"os", "linux"}, {"os", "linux"}},
       {{"os", "linux"}, {"os", "linux"}}, 1, 1, false},
      {"letter case matters", {{"os", "linux"}}, {{"os", "Linux"}}, {{"os", "Linux"}}, 0, 1, true},
      {"empty wanted deletes all", {{"a", "1"}, {"b", "2"}}, {}, {}, 0, 0, true},
      {"same rows in another order", {{"a", "1"}, {"b", "2"}}, {{"b", "2"}, {"a", "1"}},
       {{"a", "1"}, {"b", "2"}}, 2, 0, false},
      {"no stored rows", {}, {{"x", ""}, {"y", "1"}}, {{"x", std::nullopt}, {"y", "1"}}, 0, 2, false},
      {"NULL against an empty value", {{"n", std::nullopt}}, {{"n", ""}}, {{"n", std::nullopt}}, 1, 0, false},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qualifiers_->Delete(ctx_, {1}).status);
    std::vector<MetadataPackageQualifier> rows;
    for (const auto& [n, v] : c.stored) rows.push_back(Qualifier(id++, 1, n, v));
    auto created = qualifiers_->Create(ctx_, rows);
    ASSERT_TRUE(created.status) << created.status.error().Text();
    auto before = Stored(*qualifiers_, 1).second;
    std::vector<std::shared_ptr<QualifierModel>> wanted;
    for (const auto& [n, v] : c.wanted) wanted.push_back(Wanted<QualifierModel>(n, v));
    recording_->Reset();
    auto updated = qualifiers_->Update(ctx_, 1, wanted);
    ASSERT_TRUE(updated.status) << updated.status.error().Text();
    EXPECT_TRUE(updated.flag);
    auto calls = recording_->Calls();
    // One select, one insert per entry, one delete for all surplus rows.
    ASSERT_EQ(calls.size(), 1 + c.inserts + (c.deletes ? 1 : 0));
    if (c.deletes) {
      EXPECT_NE(calls.back().text.find("DELETE"), std::string::npos);
    }
    auto [after, ids] = Stored(*qualifiers_, 1);
    EXPECT_EQ(after, c.want);
    std::size_t kept = 0;
    for (auto i : before) kept += ids.contains(i);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_P(PropertiesTest, ValuelessEntriesOnEveryEngine) {
  // The qualifier value refuses NULL on MariaDB: written as the empty text.
  auto created = qualifiers_->Create(ctx_, {Qualifier(1, 1, "q", std::nullopt)});
  ASSERT_TRUE(created.status) << created.status.error().Text();
  MetadataPackageUserProperty p;
  p.Id = 2;
  p.PackageId = 1;
  p.Name = "u";
  ASSERT_TRUE(properties_->Create(ctx_, {p}).status);
  auto [q, q_ids] = Stored(*qualifiers_, 1);
  EXPECT_EQ(q, (Pairs{{"q", std::nullopt}}));
  auto [u, u_ids] = Stored(*properties_, 1);
  EXPECT_EQ(u, (Pairs{{"u", std::nullopt}}));
}

TEST_P(PropertiesTest, TagsLowerCasedByCreateOnly) {
  MetadataPackageTag foo, bar;
  foo.Id = 1;
  foo.PackageId = 1;
  foo.Value = "Foo";
  bar.Id = 2;
  bar.PackageId = 1;
  bar.Value = "BAR";
  std::vector<MetadataPackageTag> rows = {foo, bar};
  ASSERT_TRUE(tags_->Create(ctx_, rows).flag);
  EXPECT_EQ(rows[0].Value, "Foo");
  auto stored = tags_->FindByPackageIds(ctx_, {1});
  ASSERT_TRUE(stored.has_value());
  std::set<std::string> values;
  for (const auto& t : stored->at(1)) values.insert(t.Value);
  EXPECT_EQ(values, (std::set<std::string>{"bar", "foo"}));

  auto wanted = std::make_shared<TagModel>();
  wanted->Value = "Foo";  // does not match foo: foo and bar go, Foo comes
  auto updated = tags_->Update(ctx_, 1, {wanted});
  ASSERT_TRUE(updated.status) << updated.status.error().Text();
  stored = tags_->FindByPackageIds(ctx_, {1});
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->at(1).size(), 1u);
  EXPECT_EQ(stored->at(1)[0].Value, "Foo");
}

// One Unicode lowering on every engine: tags are stored lowered as the
// models lower names, and a case-insensitive pattern lowers column and
// pattern alike (SQLite's own LOWER would leave "Ö" as it is).
TEST_P(PropertiesTest, LetterCaseBeyondAsciiOnEveryEngine) {
  MetadataPackageTag tag;
  tag.Id = 1;
  tag.PackageId = 1;
  tag.Value = "ÉTÉ-Straße";
  ASSERT_TRUE(tags_->Create(ctx_, {tag}).flag);
  auto stored = tags_->FindByPackageIds(ctx_, {1});
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->at(1).size(), 1u);
  EXPECT_EQ(stored->at(1)[0].Value, "été-straße");

  MetadataPackageUserProperty p;
  p.Id = 2;
  p.PackageId = 1;
  p.Name = "Thema";
  p.Value = "Ökologie";
  ASSERT_TRUE(properties_->Create(ctx_, {p}).flag);
  const auto dialect = db_->bearer()->DbType();
  for (const char* pattern : {"ökologie", "ÖKOLOGIE", "*KOLOG*", "?kologie"}) {
    SCOPED_TRACE(pattern);
    ILikeEscaped like("value", ConvertInputTextFilterToSql(pattern, dialect));
    auto cond = like.ToSqlRaw();
    ASSERT_TRUE(cond.has_value());
    auto text = platform::sql::builder::NormalizeQuestionMarkQueryForDatabaseType(
        dialect, "SELECT COUNT(*) FROM md_pkg_user_properties WHERE " + cond->text);
    ASSERT_TRUE(text.has_value());
    auto rows = db_->bearer()->ExecuteQuery(ctx_, *text, cond->args);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    EXPECT_EQ((*rows)[0].Int(0).value(), 1);
  }
}

// A model or row of another kind is named with its type and the type the
// DAO takes, and nothing of the batch is written.
TEST_P(PropertiesTest, InsertAllNamesWhatItCannotConvertAndWritesNothing) {
  using Models = std::vector<std::shared_ptr<const model::dbcommon::EntityModel>>;
  ToFullDbEntityFunc to_row = [id = std::int64_t{20}](const model::dbcommon::EntityModel& m) mutable
      -> Result<std::shared_ptr<model::records::Table>> {
    const auto& q = dynamic_cast<const QualifierModel&>(m);
    return std::make_shared<MetadataPackageQualifier>(Qualifier(id++, 1, q.Name, q.Value));
  };
  ToFullDbEntityFunc tag_row = [](const model::dbcommon::EntityModel&) -> Result<std::shared_ptr<model::records::Table>> {
    return std::make_shared<MetadataPackageTag>();
  };
  const auto good = Wanted<QualifierModel>("os", "linux");
  struct Case {
    const char* name;
    const ToFullDbEntityFunc* convert;
    Models models;
    std::vector<std::string> message;  // parts of the error, in order
  } cases[] = {
      {"a model of another kind", &to_row, {good, Wanted<UserPropertyModel>("k", "v")},
       {"failed to convert 0x", " of type *", "package::userproperty::Traits> to type *", "package::qualifier::Traits>"}},
      {"a row of another kind", &tag_row, {good},
       {"failed to convert 0x", " of type *", "MetadataPackageTag to type *dbmodels.MetadataPackageQualifier"}},
      {"no model", &to_row, {good, nullptr}, {"failed to convert <nil> to type *dbmodels.MetadataPackageQualifier"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_->Reset();
    auto refused = qualifiers_->InsertAll(ctx_, *c.convert, c.models);
    EXPECT_FALSE(refused.flag);
    ASSERT_FALSE(refused.status);
    const std::string text = refused.status.error().Text();
    std::size_t at = 0;
    for (const auto& part : c.message) {
      at = text.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << " in " << text;
    }
    EXPECT_TRUE(recording_->Calls().empty());
  }
  EXPECT_TRUE(Stored(*qualifiers_, 1).first.empty());
  auto written = qualifiers_->InsertAll(ctx_, to_row, Models{good});
  ASSERT_TRUE(written.status) << written.status.error().Text();
  EXPECT_EQ(Stored(*qualifiers_, 1).first, (Pairs{{"os", "linux"}}));
}

TEST_P(PropertiesTest, FindsDeletesAndClauses) {
  std::vector<MetadataPackageQualifier> rows;
  for (std::int64_t owner : {1, 1, 2, 3, 3}) rows.push_back(Qualifier(10 + rows.size(), owner, "n", "v"));
  ASSERT_TRUE(qualifiers_->Create(ctx_, rows).flag);
  recording_->Reset();

  auto none = qualifiers_->FindByPackageIds(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(recording_->Calls().size(), 0u);
  auto repeated = qualifiers_->FindByPackageIds(ctx_, {1, 1, 2, 9});
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->at(1).size(), 2u);
  EXPECT_FALSE(repeated->contains(9));
  ASSERT_EQ(recording_->Calls().size(), 1u);
  EXPECT_EQ(recording_->Calls()[0].args.size(), 3u);

  auto channel = std::make_shared<ResultChannel<PackageQualifiersResult>>();
  qualifiers_->FindByPackageIdsAsync(ctx_, {3}, channel);
  auto sent = channel->Receive(ctx_);
  ASSERT_TRUE(sent.has_value());
  auto result = *sent;
  EXPECT_FALSE(result.Err.has_value());
  EXPECT_EQ(result.Rows.at(3).size(), 2u);

  auto nobody = qualifiers_->Delete(ctx_, {9});
  ASSERT_TRUE(nobody.status);
  EXPECT_FALSE(nobody.flag);
  auto three = qualifiers_->Delete(ctx_, {1, 2, 3});
  ASSERT_TRUE(three.status);
  EXPECT_TRUE(three.flag);
  auto empty = qualifiers_->Create(ctx_, {});
  EXPECT_TRUE(empty.flag);

  FieldCriteria values{{"name", Operand("x")}, {"value", Operand("y")}};
  auto [clause, columns] = tags_->AppendClause(&values);
  EXPECT_EQ(columns, std::vector<std::string>{"value"});
  EXPECT_EQ(clause.Join, std::vector<std::string>{"md_pkg_tags ON md_packages.id = md_pkg_tags.package_id"});
  auto [nothing, no_columns] = tags_->AppendClause(nullptr);
  EXPECT_TRUE(nothing.Join.empty());
  EXPECT_TRUE(no_columns.empty());
}

TEST_P(PropertiesTest, VersionSideSendsIdsAsGiven) {
  model::records::MetadataVersion v;
  v.Id = 7;
  v.PackageId = 1;
  v.Name = v.LowercaseName = "1.0";
  Insert(v);
  auto version_tags = versions::NewVersionTagsDao(*container_, ids_);
  model::records::MetadataVersionTag t;
  t.Id = 1;
  t.VersionId = 7;
  t.Value = "Foo";
  ASSERT_TRUE(version_tags->Create(ctx_, {t}).flag);
  recording_->Reset();
  auto twice = version_tags->FindByVersionIds(ctx_, {7, 7});
  ASSERT_TRUE(twice.has_value());
  ASSERT_EQ(recording_->Calls().size(), 1u);
  EXPECT_EQ(recording_->Calls()[0].args.size(), 2u);
  ASSERT_EQ(twice->at(7).size(), 1u);
  EXPECT_EQ(twice->at(7)[0].Value, "foo");

  recording_->Reset();
  auto channel = std::make_shared<ResultChannel<versions::VersionTagsResult>>();
  version_tags->FindByVersionIdsAsync(ctx_, {}, channel);
  auto sent = channel->Receive(ctx_);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->Rows.empty());
  EXPECT_EQ(recording_->Calls().size(), 0u);
}

}  // namespace

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, PropertiesTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, PropertiesTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace zv::metadata::db::daos::packages::testing
