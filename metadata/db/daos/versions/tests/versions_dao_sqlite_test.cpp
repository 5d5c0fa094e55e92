#include <gtest/gtest.h>

#include "metadata/db/daos/query.h"
#include "metadata/db/daos/versions/tests/versions_dao_db_cases.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos::versions::testing {
INSTANTIATE_TEST_SUITE_P(Sqlite, VersionsDaoDbTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });
INSTANTIATE_TEST_SUITE_P(Sqlite, VersionSearchTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });

namespace {

// SQLite keeps a cell of another kind than its column's where the column's
// affinity cannot convert it: rows that the scan of a field's own kind
// refuses and the general scan must read.
class VersionsDaoCellKindsTest : public VersionsDaoDbTest {};

TEST_P(VersionsDaoCellKindsTest, FindByIdReadsCellsOfAnyKindAsTheRowsScanDoes) {
  Seed({Version(1, 1, "v1"), Version(2, 1, "v2"), Version(3, 1, "v3")});
  auto set = [&](const std::string& sql, Value v) {
    std::vector<Value> args = {std::move(v)};
    auto n = db_->bearer()->ExecuteStatement(ctx_, sql, args);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  };
  set("UPDATE md_versions SET name = ? WHERE id = 2", Value(platform::sql::Bytes{"blob-name"}));
  set("UPDATE md_versions SET version_size = ? WHERE id = 3", Value("not a number"));
  set("UPDATE md_versions SET base_model_complete = ? WHERE id = 1", Value("yes"));

  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {{"bytes for text, text for a flag", {1, 2}}, {"text for an integer", {1, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_->Reset();
    auto got = dao_->FindById(ctx_, c.ids);
    ASSERT_EQ(recording_->Calls().size(), 1u);
    const auto call = recording_->Calls().front();
    // The same statement read as a Rows and scanned by id.
    auto rows = db_->bearer()->ExecuteQuery(ctx_, call.text, call.args);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    std::map<std::int64_t, MetadataVersion> want;
    auto scanned = ScanRowsById(std::move(*rows), want, 0, &MetadataVersion::Id);
    ASSERT_EQ(got.has_value(), scanned.has_value());
    if (!scanned) {
      EXPECT_EQ(got.error().Text(), scanned.error().Text());
      continue;
    }
    ASSERT_EQ(got->size(), want.size());
    for (const auto& [id, w] : want) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(got->contains(id));
      EXPECT_EQ(got->at(id).Values(), w.Values());
      EXPECT_EQ(got->at(id).BaseModelComplete, w.BaseModelComplete);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, VersionsDaoCellKindsTest, ::testing::Values(Dialect::kSqlite),
                         [](const auto& info) { return metadata::testing::DialectName(info.param); });

}  // namespace
}  // namespace zv::metadata::db::daos::versions::testing
