// The batched loaders over SQLite: batches by window and capacity, the
// cache of one request, missing rows, failures, and versions by package.
#include "metadata/graphql/dataloaders.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "metadata/graphql/tests/fixture.h"

namespace zv::metadata::graphql {
namespace {

using base::db::Dialect;

class LoadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::graphql::LoaderOptions o;
    o.window = std::chrono::milliseconds(300);
    ASSERT_NO_FATAL_FAILURE(api_.Open(Dialect::kSqlite, {}, o));
    for (int id : {5, 9, 12, 15, 40}) api_.Package(id, fmt::format("p{}", id));
    api_.PackageTag(5, "five");
    api_.PackageTag(12, "twelve");
    api_.Version(5003, 5, "3.0");
    api_.Version(5001, 5, "1.0");
    api_.Version(5002, 5, "2.0");
    api_.Version(9001, 9, "9.0");
    api_.recording->Reset();
  }
  RequestLoaders Loaders() { return api_.factory->NewRequestLoaders(api_.permissions); }

  testing::Api api_;
  const zv::Context ctx_ = zv::Context::Background();
};

TEST_F(LoadersTest, MissingPackagesFailAloneAndOtherMembersAnswerEmpty) {
  auto l = Loaders();
  auto p5 = l.packages->Load(ctx_, 5);
  auto p7 = l.packages->Load(ctx_, 7);
  auto p9 = l.packages->Load(ctx_, 9);
  ASSERT_TRUE(p5.Get().has_value());
  EXPECT_EQ(p5.Get()->Name, "p5");
  ASSERT_FALSE(p7.Get().has_value());
  EXPECT_EQ(p7.Get().error().Text(), "cannot find package 7");
  EXPECT_EQ(p9.Get()->Name, "p9");
  EXPECT_EQ(api_.recording->Queries(), 1u);

  auto tags = l.package_tags->Load(ctx_, 40).Get();
  ASSERT_TRUE(tags.has_value());
  EXPECT_TRUE(tags->empty());
  auto stats = l.package_stats->Load(ctx_, 40).Get();
  ASSERT_TRUE(stats.has_value());
  EXPECT_FALSE(stats->has_value());
  auto count = l.versions->LoadVersionsCountByPackageId(ctx_, 40).Get();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0);
}

TEST_F(LoadersTest, CapacityAndWindowMakeTheBatches) {
  auto l = Loaders();
  std::vector<platform::graphql::Future<Result<std::vector<model::records::MetadataPackageTag>>>> loads;
  for (int id = 1; id <= 201; ++id) loads.push_back(l.package_tags->Load(ctx_, id));
  for (auto& f : loads) ASSERT_TRUE(f.Get().has_value());
  EXPECT_EQ(api_.recording->Queries(), 2u);
  EXPECT_EQ(loads[4].Get()->front().Value, "five");

  // One id asked five times: one read, the same rows for each.
  api_.recording->Reset();
  auto again = Loaders();
  std::vector<platform::graphql::Future<Result<std::vector<model::records::MetadataPackageTag>>>> same;
  for (int i = 0; i < 5; ++i) same.push_back(again.package_tags->Load(ctx_, 12));
  for (auto& f : same) EXPECT_EQ(f.Get()->front().Value, "twelve");
  EXPECT_EQ(api_.recording->Queries(), 1u);

  auto logged = api_.loggers->logger->Has("fetching package tags for keys: [12]");
  EXPECT_TRUE(logged) << api_.loggers->logger->All();
  EXPECT_TRUE(api_.loggers->logger->Has("calling Load on batched package tags loader for key: 12"));
}

TEST_F(LoadersTest, AFailedKeyFailsForTheRestOfTheRequestOnly) {
  auto l = Loaders();
  api_.Execute("ALTER TABLE md_pkg_tags RENAME TO md_pkg_tags_gone");
  auto a = l.package_tags->Load(ctx_, 5);
  auto b = l.package_tags->Load(ctx_, 12);
  ASSERT_FALSE(a.Get().has_value());
  ASSERT_FALSE(b.Get().has_value());
  api_.Execute("ALTER TABLE md_pkg_tags_gone RENAME TO md_pkg_tags");
  api_.recording->Reset();
  auto retry = l.package_tags->Load(ctx_, 5).Get();
  ASSERT_FALSE(retry.has_value());
  EXPECT_EQ(retry.error().Text(), a.Get().error().Text());
  EXPECT_EQ(api_.recording->Queries(), 0u);

  // The next request reads the store anew.
  api_.PackageTag(5, "later");
  auto fresh = Loaders().package_tags->Load(ctx_, 5).Get();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), 2u);
}

TEST_F(LoadersTest, VersionsByPackageKeepEachListAndItsCap) {
  auto l = Loaders();
  db::daos::versions::VersionSearchFilter all;
  all.NamePattern = "*";
  all.OrderByField = "name";
  all.OrderByDirection = "DESC";
  all.Limit = 2;
  auto five = l.versions->LoadVersionsByPackageId(ctx_, 5, all);
  auto nine = l.versions->LoadVersionsByPackageId(ctx_, 9, all);
  auto forty = l.versions->LoadVersionsByPackageId(ctx_, 40, all);
  std::vector<std::string> names;
  for (const auto& v : *five.Get()) names.push_back(v.Name);
  // The cap bounds each package's list; the order is the store's.
  EXPECT_EQ(names, (std::vector<std::string>{"3.0", "2.0"}));
  ASSERT_EQ(nine.Get()->size(), 1u);
  EXPECT_TRUE(forty.Get()->empty());
  EXPECT_EQ(api_.recording->Queries(), 1u);
  EXPECT_TRUE(api_.loggers->logger->Has("fetching versions for package keys: [5 9 40]")) << api_.loggers->logger->All();
}

}  // namespace
}  // namespace zv::metadata::graphql
