#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "metadata/db/daos/versions/tests/versions_dao_db_cases.h"

namespace zv::metadata::db::daos::versions::testing {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

std::vector<std::int64_t> Range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_P(VersionsDaoDbTest, FindByIdDropsRepeatsAndBatches) {
  std::vector<MetadataVersion> rows;
  for (auto id : Range(1, 201)) rows.push_back(Version(id, 1 + id % 3, "v" + std::to_string(id)));
  rows[4].VersionSize = 77;
  rows[5].BaseModelComplete = true;
  Seed(rows);

  auto none = dao_->FindById(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(recording_->Queries(), 0u);

  auto some = dao_->FindById(ctx_, {5, 5, 6, 999});
  ASSERT_TRUE(some.has_value()) << some.error().Text();
  EXPECT_EQ(recording_->Calls().at(0).args.size(), 3u);
  ASSERT_EQ(some->size(), 2u);  // 999 has no key
  EXPECT_EQ(some->at(5).VersionSize, 77);
  EXPECT_FALSE(some->at(5).BaseModelComplete);
  EXPECT_TRUE(some->at(6).BaseModelComplete);
  EXPECT_FALSE(some->at(6).VersionSize.has_value());
  EXPECT_EQ(some->at(6).Created, 1006);
  recording_->Reset();

  auto all = dao_->FindById(ctx_, Range(1, 201));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 201u);
  auto calls = recording_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args.size(), 200u);
  EXPECT_EQ(calls[1].args.size(), 1u);
  EXPECT_NE(calls[1].text.find("WHERE id = "), std::string::npos) << calls[1].text;
}

TEST_P(VersionsDaoDbTest, FindByName) {
  std::vector<MetadataVersion> rows;
  const Strings names = {"ab", "AB", "xaby", "Ab", "110", "1.0", "1_0", "b", "v-ÉTÉ", "v-été"};
  for (std::size_t i = 0; i < names.size(); ++i) rows.push_back(Version(i + 1, i + 1, names[i]));
  Seed(rows);
  struct Case {
    std::string name;
    bool exact;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"Ab", false, {"AB", "Ab", "ab", "xaby"}},
      {"1_0", false, {"1.0", "110", "1_0"}},
      {"Ab", true, {"Ab"}},  // the migrated tables compare bytes, on MariaDB too
      {"zz", false, {}},
      // Lowered as the stored lowercase_name is, beyond ASCII.
      {"-Été", false, {"v-ÉTÉ", "v-été"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.exact ? " exact" : ""));
    EXPECT_EQ(Names(dao_->FindByName(ctx_, c.name, c.exact)), c.want);
  }
  EXPECT_TRUE(loggers_->logger->Has("Selecting version with name Ab")) << loggers_->logger->All();
}

TEST_P(VersionsDaoDbTest, LatestAndMaxModified) {
  auto a = Version(1, 1, "1.0"), b = Version(2, 1, "2.0"), c = Version(3, 2, "3.0");
  a.Ordinal = 5;
  a.Modified = 90;
  b.Ordinal = 7;
  b.Modified = 10;
  c.Ordinal = 1;
  Seed({a, b, c});
  AddPackage(9);
  struct Case {
    std::int64_t package;
    std::optional<std::string> latest, modified;
  };
  const Case cases[] = {{1, "2.0", "1.0"}, {2, "3.0", "3.0"}, {9, std::nullopt, std::nullopt}};
  for (int round = 0; round < 2; ++round) {  // the kept arguments are not changed by a call
    for (const auto& c : cases) {
      SCOPED_TRACE(c.package);
      auto latest = dao_->FindLatest(ctx_, c.package);
      auto modified = dao_->FindMaxModified(ctx_, c.package);
      ASSERT_TRUE(latest.has_value() && modified.has_value());
      EXPECT_EQ(latest->has_value() ? std::optional((*latest)->Name) : std::nullopt, c.latest);
      EXPECT_EQ(modified->has_value() ? std::optional((*modified)->Name) : std::nullopt, c.modified);
    }
  }
}

TEST_P(VersionsDaoDbTest, CountVersionsBySelector) {
  auto a = Version(1, 1, "1"), b = Version(2, 1, "2"), c = Version(3, 2, "3");
  c.BaseModelComplete = true;
  Seed({a, b, c});
  struct Case {
    int selector;
    std::map<std::int64_t, std::int64_t> want;
  };
  const Case cases[] = {{0, {{1, 2}}}, {1, {{2, 1}}}, {2, {{1, 2}, {2, 1}}}};
  for (const auto& c : cases) {
    auto got = dao_->CountVersions(ctx_, c.selector, {1, 2, 2, 3});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.selector;
  }
}

TEST_P(VersionsDaoDbTest, UpdateKeepsCreatedAndTheEarlierModified) {
  auto v = Version(1, 1, "1.0");
  v.Created = 100;
  v.Modified = 500;
  Seed({v});
  struct Case {
    std::int64_t modified, want;
  };
  for (auto c : {Case{900, 500}, Case{300, 300}}) {
    auto changed = v;
    changed.Created = 7;
    changed.Modified = c.modified;
    changed.MinWriteLevel = 3;
    changed.VersionSize = 12;
    auto out = dao_->Update(ctx_, 1, changed);
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_TRUE(out.flag);
    auto got = dao_->FindById(ctx_, {1});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->at(1).Modified, c.want);
    EXPECT_EQ(got->at(1).Created, 100);
    EXPECT_EQ(got->at(1).MinWriteLevel, 3);
    EXPECT_EQ(got->at(1).VersionSize, 12);
  }
  // Nothing changes, yet the row matched: true on MariaDB too.
  auto stored = dao_->FindById(ctx_, {1});
  ASSERT_TRUE(stored.has_value());
  auto same = dao_->Update(ctx_, 1, stored->at(1));
  EXPECT_TRUE(same.status);
  EXPECT_TRUE(same.flag);
  auto missing = dao_->Update(ctx_, 42, v);
  EXPECT_TRUE(missing.status);
  EXPECT_FALSE(missing.flag);
}

TEST_P(VersionsDaoDbTest, ForwardOrdinalAfterShiftsOneSlotOfOnePackage) {
  std::vector<MetadataVersion> rows;
  const std::int64_t ordinals[] = {499, 500, 599, 600};
  for (int i = 0; i < 4; ++i) {
    rows.push_back(Version(i + 1, 1, "a" + std::to_string(i)));
    rows.back().Ordinal = ordinals[i];
    rows.push_back(Version(i + 11, 2, "b" + std::to_string(i)));
    rows.back().Ordinal = ordinals[i];
  }
  Seed(rows);
  ASSERT_TRUE(dao_->ForwardOrdinalAfter(ctx_, 1, 500, 600, 1));
  auto got = dao_->FindById(ctx_, {1, 2, 3, 4, 11, 12, 13, 14});
  ASSERT_TRUE(got.has_value());
  std::vector<std::int64_t> ordinal;
  for (auto& [id, v] : *got) ordinal.push_back(v.Ordinal);
  EXPECT_THAT(ordinal, ElementsAre(499, 501, 600, 600, 499, 500, 599, 600));
}

TEST_P(VersionsDaoDbTest, DeleteInListsOf200) {
  std::vector<MetadataVersion> rows;
  for (auto id : Range(1, 450)) rows.push_back(Version(id, 1, "v" + std::to_string(id)));
  Seed(rows);
  auto partial = dao_->Delete(ctx_, {1, 2, 1000});
  EXPECT_TRUE(partial.status);
  EXPECT_FALSE(partial.flag);
  recording_->Reset();
  auto rest = dao_->Delete(ctx_, Range(3, 450));
  EXPECT_TRUE(rest.status);
  EXPECT_TRUE(rest.flag);
  std::vector<std::size_t> sizes;
  for (const auto& c : recording_->Calls()) sizes.push_back(c.args.size());
  EXPECT_THAT(sizes, ElementsAre(200, 200, 48));
  auto left = dao_->FindById(ctx_, Range(1, 450));
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

TEST_P(VersionsDaoDbTest, CreateStopsAtTheFirstFailure) {
  auto a = Version(1, 1, "1.0");
  Seed({a});
  auto b = Version(2, 1, "2.0");
  auto out = dao_->Create(ctx_, {b, a});  // a again: duplicate key
  EXPECT_FALSE(out.status);
  EXPECT_FALSE(out.flag);
  auto got = dao_->FindById(ctx_, {2});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);  // no transaction: the first row stays
  auto empty = dao_->Create(ctx_, {});
  EXPECT_TRUE(empty.flag && empty.status);
}

TEST_P(VersionsDaoDbTest, FindByFileIdsListsASharedVersionUnderEachFile) {
  Seed({Version(1, 1, "1.0"), Version(2, 1, "2.0")});
  SeedFiles(3, {{1, 1}, {2, 1}, {2, 2}});
  auto got = dao_->FindByFileIds(ctx_, nullptr, {1, 2, 2, 3});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);  // file 3 has no versions
  EXPECT_EQ(got->at(1).size(), 1u);
  EXPECT_EQ(got->at(1)[0].Name, "1.0");
  EXPECT_EQ(got->at(2).size(), 2u);

  VersionSearchFilter f;
  f.NamePattern = "2.*";
  auto filtered = dao_->FindByFileIds(ctx_, &f, {1, 2});
  ASSERT_TRUE(filtered.has_value()) << filtered.error().Text();
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(filtered->at(2)[0].Name, "2.0");
}

TEST_P(VersionsDaoDbTest, FindByPackagesIdsPagesEachBatch) {
  std::vector<MetadataVersion> rows;
  for (auto p : Range(1, 250)) {
    rows.push_back(Version(p, p, "1.0"));
    rows.push_back(Version(p + 1000, p, "2.0"));
  }
  Seed(rows);
  auto all = dao_->FindByPackagesIds(ctx_, nullptr, Range(1, 250));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 500u);
  recording_->Reset();
  VersionSearchFilter f;
  f.Limit = 10;
  f.OrderByField = "name";
  f.OrderByDirection = "DESC";
  auto paged = dao_->FindByPackagesIds(ctx_, &f, Range(1, 250));
  ASSERT_TRUE(paged.has_value()) << paged.error().Text();
  EXPECT_EQ(paged->size(), 20u);
  EXPECT_EQ(recording_->Queries(), 2u);
  for (const auto& v : *paged) EXPECT_EQ(v.Name, "2.0");
}

TEST_P(VersionsDaoDbTest, PageEachOwnerPagesEveryPackageAndFileOnItsOwn) {
  std::vector<MetadataVersion> rows;
  for (auto p : Range(1, 3)) {
    for (int n = 1; n <= 4; ++n) rows.push_back(Version(p * 10 + n, p, std::to_string(n) + ".0"));
  }
  Seed(rows);
  // File 1 is in versions 11..14, file 2 in 21 and 22.
  SeedFiles(2, {{1, 11}, {1, 12}, {1, 13}, {1, 14}, {2, 21}, {2, 22}});
  VersionSearchFilter f;
  f.NamePattern = "*";
  f.OrderByField = "name";
  f.OrderByDirection = "DESC";
  f.Limit = 2;
  f.Offset = 1;
  f.PageEachOwner = true;
  recording_->Reset();
  auto paged = dao_->FindByPackagesIds(ctx_, &f, Range(1, 3));
  ASSERT_TRUE(paged.has_value()) << paged.error().Text();
  EXPECT_EQ(recording_->Queries(), 1u);
  std::map<std::int64_t, std::vector<std::string>> by_package;
  for (const auto& v : *paged) by_package[v.PackageId].push_back(v.Name);
  for (auto p : Range(1, 3)) EXPECT_EQ(by_package[p], (std::vector<std::string>{"3.0", "2.0"})) << p;

  auto files = dao_->FindByFileIds(ctx_, &f, {1, 2});
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  ASSERT_EQ(files->at(1).size(), 2u);
  EXPECT_EQ(files->at(1)[0].Name, "3.0");
  EXPECT_EQ(files->at(1)[1].Name, "2.0");
  ASSERT_EQ(files->at(2).size(), 1u);
  EXPECT_EQ(files->at(2)[0].Name, "1.0");

  // Without an order the store order is by id; without a limit only the offset cuts.
  VersionSearchFilter rest;
  rest.Offset = 3;
  rest.PageEachOwner = true;
  auto tail = dao_->FindByPackagesIds(ctx_, &rest, {1, 2});
  ASSERT_TRUE(tail.has_value()) << tail.error().Text();
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ((*tail)[0].Id, 14);
  EXPECT_EQ((*tail)[1].Id, 24);
}

TEST_P(VersionsDaoDbTest, FindByQueryReadsAndDropsJoinedSortColumns) {
  auto a = Version(1, 1, "1.0"), b = Version(2, 2, "1.0");
  Seed({a, b});
  DbQuery q;
  q.Joins = {"md_packages ON md_packages.id = md_versions.package_id"};
  q.Where = WhereClauses{{"$and", {{"md_versions.name", {WhereBlock{{kEqKey, Operand("1.0")}}}}}}};
  q.Sort.Descending = {"md_packages.name"};
  q.Limit = 5;
  auto got = dao_->FindByQuery(ctx_, q);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].PackageId, 2);  // p2 after p1, descending
  EXPECT_EQ(q.TableName, "md_versions");
  EXPECT_EQ(q.Projection.back(), "md_packages.name");
}

TEST_P(VersionSearchTest, FiltersOnSeededRows) {
  SeedSearch();
  auto patterns = [](Strings p) { return ListFilter{.Patterns = std::move(p)}; };
  auto empty = [](bool e) { return ListFilter{.Empty = e}; };
  struct Case {
    const char* name;
    VersionSearchFilter filter;
    Strings want;
  };
  std::vector<Case> cases = {
      {"star", {.NamePattern = "1.*"}, {"1.0", "1.10"}},
      {"percent is itself", {.NamePattern = "50%"}, {"50%"}},
      {"underscore is itself", {.NamePattern = "a_b"}, {"a_b"}},
      {"question mark", {.NamePattern = "a?b"}, {"a_b", "axb"}},
      {"created window", {.CreatedMin = util::jobs::TimeFromUnixMillis(1002), .CreatedMax = util::jobs::TimeFromUnixMillis(1002)}, {"1.10"}},
      {"size range", {.SizeMin = 10, .SizeMax = 20}, {"1.10", "11.0"}},
      {"licenses empty", {.Licenses = empty(true)}, {"11.0", "50%", "500", "a_b", "axb"}},
      {"licenses present", {.Licenses = empty(false)}, {"1.0", "1.10"}},
      {"licenses each matched", {.Licenses = patterns({"apache*", "MIT"})}, {"1.0"}},
      {"tags one character", {.Tags = patterns({"Beta?"})}, {"1.0", "1.10"}},
      {"tags empty", {.Tags = empty(true)}, {"50%", "500", "a_b", "axb"}},
      {"property in one row", {.Properties = std::map<std::string, std::string>{{"os", "lin*"}}}, {"1.0"}},
      {"vulns row exists", {.Vulnerabilities = std::vector<VulnsFilter>{}}, {"1.0", "1.10", "11.0"}},
      {"vulns on one row",
       {.Vulnerabilities = std::vector<VulnsFilter>{{VulnLevel::kHigh, 1}, {VulnLevel::kMedium, 5}}},
       {"1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(dao_->FindByFilter(ctx_, c.filter)), c.want);
  }
}

TEST_P(VersionSearchTest, OrderLimitAndOffset) {
  SeedSearch();
  VersionSearchFilter f{.OrderByField = "version_size", .OrderByDirection = "DESC", .Limit = 2, .Offset = 1};
  auto got = dao_->FindByFilter(ctx_, f);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "a_b");
  EXPECT_EQ((*got)[1].Name, "500");
  f.OrderByField = "name";
  f.OrderByDirection = "ASC";
  f.Limit = 0;
  f.Offset = 0;
  auto ordered = dao_->FindByFilter(ctx_, f);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->front().Name, "1.0");
  EXPECT_EQ(ordered->size(), 7u);
}

}  // namespace
}  // namespace zv::metadata::db::daos::versions::testing
