// The statistics DAOs on migrated databases: increments on every engine
// (MariaDB counts matched rows), finds, replacement and clauses.
#include <gtest/gtest.h>

#include <limits>

#include "metadata/db/daos/packages/stats_dao.h"
#include "metadata/db/daos/packages/tests/packages_dao_db_cases.h"
#include "metadata/db/daos/versions/stats_dao.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::packages::testing {
namespace {

using model::records::MetadataPackageStats;
using model::records::MetadataVersionStats;

class StatsTest : public PackagesDaoDbTest {
 protected:
  void SetUp() override {
    PackagesDaoDbTest::SetUp();
    if (HasFatalFailure()) return;
    packages_stats_ = NewPackageStatsDao(*container_);
    versions_stats_ = versions::NewVersionStatsDao(*container_);
    Seed({Package(1, "a"), Package(2, "b")});
    AddVersions(2);
  }
  // Versions 1..n of package 1, from the first not yet added.
  void AddVersions(std::int64_t n) {
    for (; versions_ < n; ++versions_) {
      model::records::MetadataVersion v;
      v.Id = versions_ + 1;
      v.PackageId = 1;
      v.Name = v.LowercaseName = std::to_string(v.Id);
      v.Ordinal = v.Id;
      Insert(v);
    }
  }
  static MetadataVersionStats VersionRow(std::int64_t id, std::int64_t downloads) {
    MetadataVersionStats s;
    s.VersionId = id;
    s.DownloadCount = downloads;
    return s;
  }
  std::int64_t Downloads(std::int64_t version) {
    auto found = versions_stats_->FindByVersionIds(ctx_, {version});
    EXPECT_TRUE(found.has_value()) << found.error().Text();
    return found && found->contains(version) ? found->at(version).DownloadCount : -1;
  }

  std::int64_t versions_ = 0;
  std::unique_ptr<PackageStatsDao> packages_stats_;
  std::unique_ptr<versions::VersionStatsDao> versions_stats_;
};

TEST_P(StatsTest, CreateOrIncrement) {
  struct Case {
    const char* name;
    std::int64_t version;
    std::int64_t increment;
    std::int64_t want;
    std::size_t statements;  // the UPDATE, and the INSERT when there was no row
  };
  const std::vector<Case> cases = {
      {"missing row is created", 1, 4, 4, 2},
      {"existing row grows", 1, 5, 9, 1},
      {"zero on an existing row", 1, 0, 9, 1},
      {"negative lowers", 1, -2, 7, 1},
      {"zero on a missing row", 2, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_->Reset();
    auto got = versions_stats_->CreateOrIncrement(ctx_, VersionRow(c.version, c.increment));
    ASSERT_TRUE(got.status) << got.status.error().Text();
    EXPECT_TRUE(got.flag);
    EXPECT_EQ(recording_->Statements(), c.statements);
    EXPECT_EQ(Downloads(c.version), c.want);
  }
  auto orphan = versions_stats_->CreateOrIncrement(ctx_, VersionRow(9999, 1));
  EXPECT_FALSE(orphan.flag);
  ASSERT_FALSE(orphan.status);
  EXPECT_EQ(orphan.status.error().Text().rfind("Failed to execute create statement with error: ", 0), 0u)
      << orphan.status.error().Text();

  MetadataPackageStats p;
  p.PackageId = 1;
  p.FollowerCount = 2;
  p.DownloadCount = 3;
  ASSERT_TRUE(packages_stats_->CreateOrIncrement(ctx_, p).flag);
  recording_->Reset();
  p.FollowerCount = 1;
  p.DownloadCount = 10;
  ASSERT_TRUE(packages_stats_->CreateOrIncrement(ctx_, p).flag);
  auto calls = recording_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Each counter held below the 64-bit maximum: its threshold, then the increment.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(calls[0].args, (std::vector<Value>{Value(kMax - 1), Value(1), Value(kMax - 10), Value(10), Value(1)}));
  auto stored = packages_stats_->FindByPackageIds(ctx_, {1});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at(1).FollowerCount, 3);
  EXPECT_EQ(stored->at(1).DownloadCount, 13);
}

TEST_P(StatsTest, FindsDropRepeatsAndBatch) {
  AddVersions(250);
  std::vector<MetadataVersionStats> rows;
  for (std::int64_t id = 1; id <= 250; ++id) rows.push_back(VersionRow(id, id));
  ASSERT_TRUE(versions_stats_->Create(ctx_, rows).flag);
  recording_->Reset();
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 249; ++id) ids.push_back(id);
  ids.insert(ids.begin() + 219, 1);  // id 1 at places 1 and 220
  auto found = versions_stats_->FindByVersionIds(ctx_, ids);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->size(), 249u);
  EXPECT_EQ(found->at(1).DownloadCount, 1);
  auto calls = recording_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args.size(), 200u);
  EXPECT_EQ(calls[1].args.size(), 49u);

  recording_->Reset();
  auto channel = std::make_shared<ResultChannel<versions::VersionStatsResult>>();
  versions_stats_->FindByVersionIdsAsync(ctx_, {}, channel);
  auto sent = channel->Receive(ctx_);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->Stats.empty());
  EXPECT_EQ(recording_->Calls().size(), 0u);
  versions_stats_->FindByVersionIdsAsync(ctx_, {7, 7, 9, 300}, channel);
  sent = channel->Receive(ctx_);
  ASSERT_TRUE(sent.has_value());
  auto result = *sent;
  EXPECT_EQ(result.Stats.size(), 2u);
  EXPECT_FALSE(result.Stats.contains(300));
}

TEST_P(StatsTest, UpdateDeleteAndClauses) {
  ASSERT_TRUE(versions_stats_->Create(ctx_, {VersionRow(1, 10)}).flag);
  model::records::MetadataVersion owner;
  owner.Id = 1;
  auto kept = versions_stats_->Update(ctx_, owner, std::nullopt);
  ASSERT_TRUE(kept.status);
  EXPECT_TRUE(kept.flag);
  EXPECT_EQ(Downloads(1), 10);
  auto replaced = versions_stats_->Update(ctx_, owner, VersionRow(1, 3));
  ASSERT_TRUE(replaced.status) << replaced.status.error().Text();
  EXPECT_EQ(Downloads(1), 3);

  auto none = versions_stats_->Delete(ctx_, {});
  EXPECT_TRUE(none.flag);
  auto partly = versions_stats_->Delete(ctx_, {1, 2});
  ASSERT_TRUE(partly.status);
  EXPECT_FALSE(partly.flag);

  FieldCriteria gte{{"download_count", Operand::MapOf({{"gte", Operand(10)}})}, {"downloads", Operand(1)}};
  auto [clause, names] = versions_stats_->AppendClause(&gte);
  EXPECT_EQ(names, std::vector<std::string>{"download_count"});
  EXPECT_EQ(clause.Join, std::vector<std::string>{"md_ver_stats ON md_versions.id = md_ver_stats.version_id"});
  EXPECT_TRUE(clause.Where.contains("md_ver_stats.download_count"));
  FieldCriteria both{{"follower_count", Operand::Sort({common::queries::kDescending, Operand()})},
                     {"download_count", Operand(1)}};
  auto [package_clause, package_names] = packages_stats_->AppendClause(&both);
  EXPECT_EQ(package_names, (std::vector<std::string>{"download_count", "follower_count"}));
  auto [empty, no_names] = packages_stats_->AppendClause(nullptr);
  EXPECT_TRUE(empty.Join.empty());
  EXPECT_TRUE(no_names.empty());
}

TEST_P(StatsTest, SummariesAndDescriptions) {
  auto summaries = versions::NewVersionVulnsSummaryDao(*container_);
  model::records::MetadataVersionVulnsSummary zero, five;
  five.VersionId = 1;
  five.High = 2;
  recording_->Reset();
  auto skipped = summaries->Create(ctx_, {zero});
  EXPECT_TRUE(skipped.flag);
  EXPECT_EQ(recording_->Calls().size(), 0u);
  ASSERT_TRUE(summaries->Create(ctx_, {zero, five}).flag);
  EXPECT_EQ(recording_->Statements(), 1u);
  model::records::MetadataVersion owner;
  owner.Id = 1;
  ASSERT_TRUE(summaries->Update(ctx_, owner, zero).flag);  // owner 0: the old row goes, nothing written
  auto found = summaries->FindByVersionIds(ctx_, {1});
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());

  FieldCriteria values{{"high", Operand::MapOf({{"gte", Operand(1)}})}, {"low", Operand(0)}, {"critical", Operand(1)}};
  auto [clause, names] = summaries->AppendClause(&values);
  EXPECT_EQ(names, (std::vector<std::string>{"high", "low"}));
  EXPECT_EQ(clause.Join, std::vector<std::string>{"md_ver_vulns_sum ON md_versions.id = md_ver_vulns_sum.version_id"});

  auto descriptions = NewPackageDescriptionsDao(*container_);
  model::records::MetadataPackageDescription none, three;
  three.PackageId = 2;
  three.Description = model::records::Bytes{"abc"};
  ASSERT_TRUE(descriptions->Create(ctx_, {none, three}).flag);
  recording_->Reset();
  auto channel = std::make_shared<ResultChannel<PackageDescriptionsResult>>();
  descriptions->FindByPackageIdsAsync(ctx_, {2, 2}, channel);
  auto sent = channel->Receive(ctx_);
  ASSERT_TRUE(sent.has_value());
  auto result = *sent;
  EXPECT_FALSE(result.Err.has_value());
  EXPECT_EQ(result.Stats.at(2).Description.data, "abc");
  ASSERT_EQ(recording_->Calls().size(), 1u);
  EXPECT_EQ(recording_->Calls()[0].args.size(), 1u);
  FieldCriteria on_description{{"description", Operand("x")}};
  auto [nothing, no_names] = descriptions->AppendClause(&on_description);
  EXPECT_TRUE(nothing.Join.empty());
  EXPECT_TRUE(no_names.empty());
}

}  // namespace

#ifdef ZV_SERVER_DIALECTS
INSTANTIATE_TEST_SUITE_P(Servers, StatsTest, ::testing::Values(Dialect::kPostgres, Dialect::kMariadb),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#else
INSTANTIATE_TEST_SUITE_P(Sqlite, StatsTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
#endif

}  // namespace zv::metadata::db::daos::packages::testing
