#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "metadata/db/daos/packages/tests/packages_dao_db_cases.h"

namespace zv::metadata::db::daos::packages::testing {
namespace {

using Strings = std::vector<std::string>;

std::vector<std::int64_t> Range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_P(PackagesDaoDbTest, FindByIdEmptyRepeatedAndBatched) {
  std::vector<MetadataPackage> rows;
  for (auto id : Range(1, 201)) rows.push_back(Package(id, "p" + std::to_string(id)));
  rows[4].Website = "https://five";
  rows[5].RespectsSemver = true;
  rows[5].BaseModelComplete = true;
  rows[5].Edited = 7;
  Seed(rows);

  auto none = dao_->FindById(ctx_, {});
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(recording_->Calls().size(), 0u);

  auto some = dao_->FindById(ctx_, {5, 5, 6, 999});
  ASSERT_TRUE(some.has_value()) << some.error().Text();
  ASSERT_EQ(recording_->Calls().size(), 1u);
  EXPECT_EQ(recording_->Calls()[0].args.size(), 4u);  // repeats are sent as given
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ(some->at(5).Website, "https://five");
  EXPECT_FALSE(some->at(5).RespectsSemver);
  EXPECT_TRUE(some->at(6).RespectsSemver);
  EXPECT_TRUE(some->at(6).BaseModelComplete);
  EXPECT_EQ(some->at(6).Edited, 7);
  EXPECT_FALSE(some->at(6).Website.has_value());
  recording_->Reset();

  auto all = dao_->FindById(ctx_, Range(1, 201));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 201u);
  auto calls = recording_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args.size(), 200u);
  EXPECT_EQ(calls[1].args.size(), 1u);
}

TEST_P(PackagesDaoDbTest, FindByName) {
  Seed({Package(1, "LoDash"), Package(2, "lodash-es"), Package(3, "xlodashy"), Package(4, "lo_dash"),
        Package(5, "other"), Package(6, "Ökologie"), Package(7, "ÉTÉ-Straße")});
  struct Case {
    std::string name;
    bool exact;
    std::string sent;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"LoDash", false, "%lodash%", {"LoDash", "lodash-es", "xlodashy"}},
      {"Lo_Ash", false, "%lo_ash%", {"LoDash", "lodash-es", "xlodashy"}},  // "_" keeps its LIKE meaning
      {"LoDash", true, "LoDash", {"LoDash"}},
      {"lodash", true, "lodash", {}},
      // Lowered as the stored lowercase_name is, beyond ASCII.
      {"ÖKO", false, "%öko%", {"Ökologie"}},
      {"Été-Straße", false, "%été-straße%", {"ÉTÉ-Straße"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.exact ? " exact" : ""));
    recording_->Reset();
    EXPECT_EQ(Names(dao_->FindByName(ctx_, c.name, c.exact)), c.want);
    ASSERT_EQ(recording_->Calls().size(), 1u);
    EXPECT_EQ(recording_->Calls()[0].args.at(0), Value(c.sent));
  }
  EXPECT_TRUE(loggers_->logger->Has("Selecting package with name LoDash")) << loggers_->logger->All();
}

TEST_P(PackagesDaoDbTest, PkgidsBatchedAndMapped) {
  std::vector<MetadataPackage> rows;
  for (auto id : Range(1, 450)) rows.push_back(Package(id, "p" + std::to_string(id)));
  Seed(rows);

  auto none = dao_->PkgidById(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(recording_->Calls().size(), 0u);

  auto ids = Range(1, 450);
  ids.push_back(1);  // dropped before batching
  auto pkgids = dao_->PkgidById(ctx_, ids);
  ASSERT_TRUE(pkgids.has_value()) << pkgids.error().Text();
  EXPECT_EQ(pkgids->size(), 450u);
  EXPECT_EQ(pkgids->at(17), "generic://p17");
  auto calls = recording_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].args.size(), 50u);
  recording_->Reset();

  Strings wanted;
  for (auto id : Range(1, 200)) wanted.push_back("generic://p" + std::to_string(id));
  wanted.push_back("generic://nothere");
  auto by_pkgid = dao_->MetadataPackageByPkgid(ctx_, wanted);
  ASSERT_TRUE(by_pkgid.has_value()) << by_pkgid.error().Text();
  EXPECT_EQ(by_pkgid->size(), 200u);
  EXPECT_FALSE(by_pkgid->contains("generic://nothere"));
  EXPECT_EQ(by_pkgid->at("generic://p3").Id, 3);
  EXPECT_EQ(recording_->Calls().size(), 2u);
}

TEST_P(PackagesDaoDbTest, LatestVersionNameAndCount) {
  auto count = dao_->CountPackages(ctx_);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0);

  auto a = Package(1, "a"), b = Package(2, "b"), c = Package(3, "c");
  a.LatestVersionName = "1.0.0";
  a.RespectsSemver = true;
  c.LatestVersionName = "";  // stored empty, read back absent
  c.RespectsSemver = true;
  Seed({a, b, c});
  struct Case {
    std::string pkgid;
    std::string name;
    bool semver;
  };
  const std::vector<Case> cases = {
      {"generic://a", "1.0.0", true},
      {"generic://b", "", false},
      {"generic://c", "", true},
      {"generic://none", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkgid);
    auto got = dao_->LatestVersionNameByPkgid(ctx_, c.pkgid);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->first, c.name);
    EXPECT_EQ(got->second, c.semver);
  }
  count = dao_->CountPackages(ctx_);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3);
}

TEST_P(PackagesDaoDbTest, UpdateByLatestVersionNameGuards) {
  auto a = Package(1, "a"), b = Package(2, "b");
  b.LatestVersionName = "1.0.0";
  Seed({a, b});
  auto next = [](MetadataPackage p, std::string latest) {
    p.LatestVersionName = std::move(latest);
    p.Modified = 1;  // written as given
    p.Created = 99;  // never written
    return p;
  };
  struct Case {
    const char* name;
    std::int64_t id;
    std::string expected;
    bool updated;
  };
  const std::vector<Case> cases = {
      {"empty expects NULL, row holds a name", 2, "", false},
      {"other name", 2, "0.9.0", false},
      {"the stored name", 2, "1.0.0", true},
      {"stale after the update", 2, "1.0.0", false},
      {"empty expects NULL", 1, "", true},
      {"unknown id", 9, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = next(Package(c.id, c.id == 1 ? "a" : "b"), "1.1.0");
    auto got = dao_->UpdateByLatestVersionName(ctx_, c.id, c.expected, row);
    ASSERT_TRUE(got.status) << got.status.error().Text();
    EXPECT_EQ(got.flag, c.updated);
  }
  auto rows = dao_->FindById(ctx_, {1, 2});
  ASSERT_TRUE(rows.has_value());
  for (auto id : {1, 2}) {
    EXPECT_EQ(rows->at(id).LatestVersionName, "1.1.0");
    EXPECT_EQ(rows->at(id).Modified, 1);
    EXPECT_EQ(rows->at(id).Created, 1000 + id);
  }
}

TEST_P(PackagesDaoDbTest, ConcurrentGuardedUpdatesOneWins) {
  auto a = Package(1, "a");
  a.LatestVersionName = "1.0.0";
  Seed({a});
  std::atomic<int> wins{0}, failures{0};
  auto writer = [&](std::string latest) {
    auto row = Package(1, "a");
    row.LatestVersionName = std::move(latest);
    auto got = dao_->UpdateByLatestVersionName(ctx_, 1, "1.0.0", row);
    if (!got.status) failures++;
    if (got.flag) wins++;
  };
  std::thread t1(writer, "2.0.0"), t2(writer, "3.0.0");
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wins.load(), 1);
}

TEST_P(PackagesDaoDbTest, UpdateKeepsCreatedAndGreaterModified) {
  auto a = Package(1, "a");
  a.Modified = 500;
  Seed({a});
  struct Case {
    std::int64_t modified;
    std::int64_t want;
  };
  for (const auto& c : std::vector<Case>{{100, 500}, {900, 900}}) {
    auto row = Package(1, "a");
    row.Modified = c.modified;
    row.Created = 5;
    row.VcsUrl = "git://x";
    auto got = dao_->Update(ctx_, 1, row);
    ASSERT_TRUE(got.status) << got.status.error().Text();
    EXPECT_TRUE(got.flag);
    auto stored = dao_->FindById(ctx_, {1});
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->at(1).Modified, c.want);
    EXPECT_EQ(stored->at(1).Created, 1001);
    EXPECT_EQ(stored->at(1).VcsUrl, "git://x");
  }
  auto missing = dao_->Update(ctx_, 9, Package(9, "z"));
  ASSERT_TRUE(missing.status);
  EXPECT_FALSE(missing.flag);
}

TEST_P(PackagesDaoDbTest, CreateAndDelete) {
  Seed({Package(1, "a"), Package(2, "b")});
  auto again = dao_->Create(ctx_, {Package(3, "a")});  // same pkgid
  EXPECT_FALSE(again.flag);
  EXPECT_FALSE(again.status);

  auto none = dao_->Delete(ctx_, {});
  ASSERT_TRUE(none.status);
  EXPECT_TRUE(none.flag);
  auto partly = dao_->Delete(ctx_, {1, 9});
  ASSERT_TRUE(partly.status);
  EXPECT_FALSE(partly.flag);
  auto count = dao_->CountPackages(ctx_);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
}

TEST_P(PackagesDaoDbTest, AppendClauseTurnsBooleansIntoFlags) {
  FieldCriteria values;
  values["base_model_complete"] = Operand(true);
  values["nope"] = Operand(std::string("x"));
  auto [clause, columns] = dao_->AppendClause(&values);
  EXPECT_EQ(columns, Strings{"base_model_complete"});
  EXPECT_TRUE(clause.Join.empty());
  ASSERT_TRUE(clause.Where.contains("md_packages.base_model_complete"));
  auto [empty, none] = dao_->AppendClause(nullptr);
  EXPECT_TRUE(none.empty());

  auto [join, no_columns] = AppendPackageClauseOnlyJoin("md_pkg_licenses");
  EXPECT_EQ(join.Join, Strings{"md_pkg_licenses ON md_packages.id = md_pkg_licenses.package_id"});
  EXPECT_TRUE(no_columns.empty());
}

TEST_P(PackageSearchTest, FiltersOnSeededRows) {
  SeedSearch();
  auto patterns = [](Strings p) { return ListFilter{.Patterns = std::move(p)}; };
  auto empty = [](bool e) { return ListFilter{.Empty = e}; };
  auto at = [](std::int64_t ms) { return util::jobs::TimeFromUnixMillis(ms); };
  struct Case {
    const char* name;
    PackageSearchFilter filter;
    Strings want;
  };
  std::vector<Case> cases = {
      {"everything", {}, {"100%", "100x", "Fisher", "lodash", "react"}},
      {"types lower-cased", {.PackageTypeIn = Strings{"NPM", "Maven"}}, {"Fisher", "lodash", "react"}},
      {"no types", {.PackageTypeIn = Strings{}}, {}},
      {"star", {.NamePattern = "lo*sh"}, {"lodash"}},
      {"percent is itself", {.NamePattern = "100%"}, {"100%"}},
      {"created instant", {.CreatedMin = at(1002), .CreatedMax = at(1002)}, {"Fisher"}},
      {"modified window", {.ModifiedMin = at(2004), .ModifiedMax = at(2005)}, {"100x", "react"}},
      {"count min ignores incomplete", {.VersionCountMin = 2}, {"lodash"}},
      {"count max needs a complete version", {.VersionCountMax = 3}, {"Fisher", "lodash"}},
      {"count max zero", {.VersionCountMax = 0}, {}},
      {"two tag patterns", {.Tags = patterns({"a*", "b*"})}, {"lodash"}},
      {"tags empty", {.Tags = empty(true)}, {"100x", "react"}},
      {"tags present, patterns ignored",
       {.Tags = ListFilter{.Patterns = Strings{"zzz"}, .Empty = false}},
       {"100%", "Fisher", "lodash"}},
      {"property in one row", {.Properties = std::map<std::string, std::string>{{"os", "lin*"}}}, {"lodash"}},
      {"licenses", {.Licenses = patterns({"apache*"})}, {"react"}},
      {"licenses empty", {.Licenses = empty(true)}, {"100%", "100x", "Fisher"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(dao_->FindByFilter(ctx_, c.filter)), c.want);
  }
}

TEST_P(PackageSearchTest, OrderPagingAndRefusedOrder) {
  SeedSearch();
  PackageSearchFilter f{.OrderByField = "created", .OrderByDirection = "DESC", .Limit = 2, .Offset = 1};
  auto got = dao_->FindByFilter(ctx_, f);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "100x");
  EXPECT_EQ((*got)[1].Name, "100%");

  recording_->Reset();
  struct Case {
    std::string field, direction;
  };
  for (const auto& c : std::vector<Case>{{"name; DROP TABLE md_packages", "ASC"}, {"id", "ASC"}, {"name", "UP"}}) {
    SCOPED_TRACE(c.field + " " + c.direction);
    auto refused = dao_->FindByFilter(ctx_, {.OrderByField = c.field, .OrderByDirection = c.direction});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().As<InvalidClauseError>(), nullptr) << refused.error().Text();
  }
  EXPECT_EQ(recording_->Calls().size(), 0u);
}

}  // namespace
}  // namespace zv::metadata::db::daos::packages::testing
