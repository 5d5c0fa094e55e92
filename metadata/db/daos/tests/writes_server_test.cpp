// TryCreate on PostgreSQL, where a failed statement spoils its transaction.
#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "metadata/base/db/tx.h"
#include "metadata/db/daos/statements.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/records/records.h"
#include "metadata/testing/migrated_database.h"

namespace zv::metadata::db::daos {
namespace {

using commons::log::testing::RecordingLogger;
namespace db = base::db;

class TryCreatePostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = metadata::testing::MigratedDatabase::Open(Dialect::kPostgres);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    insert_ = BuildInsertStatement(ctx_, *db_->bearer(), log_, "md_licenses", model::records::LicenseColumns());
  }

  // Inserts license `name` with `id` in the context's transaction, if any.
  std::function<Result<bool>(const zv::Context&)> Insert(std::int64_t id, std::string name) {
    return [this, id, name](const zv::Context& c) -> Result<bool> {
      model::records::MetadataLicense l;
      l.Id = id;
      l.Name = name;
      auto r = Create(c, *db_->bearer(), insert_, std::vector{l});
      if (!r.status) return Fail(r.status.error());
      return r.flag;
    };
  }

  std::int64_t Licenses() {
    auto rows = db_->bearer()->ExecuteQuery(ctx_, "SELECT COUNT(*) FROM md_licenses", {});
    EXPECT_TRUE(rows.has_value());
    return rows ? *(*(*rows)[0].Int(0)) : -1;
  }

  zv::Context ctx_ = zv::Context::Background();
  RecordingLogger log_;
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::string insert_;
};

// A caller holding the only connection slot of its context: the insert of
// an existing license fails under a savepoint, takes no second slot, and
// the caller's transaction goes on and commits.
TEST_F(TryCreatePostgresTest, ExistingLicenseLeavesTheCallersTransactionUsable) {
  auto& bearer = *db_->bearer();
  ASSERT_TRUE(Insert(1, "MIT")(ctx_).has_value());
  auto one_slot = bearer.WithChildConnectionSemaphore(ctx_, 1);
  auto tctx = db::WithTransaction(one_slot, log_, bearer);
  ASSERT_TRUE(tctx.has_value()) << tctx.error().Text();

  auto st = TryCreate(*tctx, log_, "license", bearer, Insert(2, "MIT"), false);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(log_.Has("debug Can't create license. Will continue, assuming previously created (err: ")) << log_.All();
  EXPECT_TRUE(log_.Has("duplicate key")) << log_.All();

  auto next = Insert(3, "BSD")(*tctx);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  ASSERT_TRUE(db::FinishTransaction(*tctx, bearer, log_, nullptr, [] { return Ok(); }));
  EXPECT_EQ(Licenses(), 2);
}

// Savepoints nest: an inner insert that fails rolls back only itself, the
// outer one that contains it is kept.
TEST_F(TryCreatePostgresTest, NestedSavepointsRollBackOnlyTheFailedInsert) {
  auto& bearer = *db_->bearer();
  ASSERT_TRUE(Insert(1, "MIT")(ctx_).has_value());
  auto tctx = db::WithTransaction(ctx_, log_, bearer);
  ASSERT_TRUE(tctx.has_value()) << tctx.error().Text();
  auto outer = [&](const zv::Context& c) -> Result<bool> {
    auto made = Insert(2, "BSD")(c);
    if (!made) return made;
    if (auto inner = TryCreate(c, log_, "license", bearer, Insert(3, "MIT"), false); !inner) return Fail(inner.error());
    return made;
  };
  ASSERT_TRUE(TryCreate(*tctx, log_, "license", bearer, outer, false));
  EXPECT_EQ(log_.Matching("Can't create license").size(), 1u) << log_.All();
  ASSERT_TRUE(db::FinishTransaction(*tctx, bearer, log_, nullptr, [] { return Ok(); }));
  EXPECT_EQ(Licenses(), 2);
}

// Without a caller transaction the insert gets one of its own; a failure
// there is only logged.
TEST_F(TryCreatePostgresTest, OwnTransactionWithoutACaller) {
  auto& bearer = *db_->bearer();
  ASSERT_TRUE(TryCreate(ctx_, log_, "license", bearer, Insert(1, "MIT"), false));
  ASSERT_TRUE(TryCreate(ctx_, log_, "license", bearer, Insert(2, "MIT"), false));
  EXPECT_EQ(log_.Matching("Can't create license").size(), 1u) << log_.All();
  EXPECT_TRUE(log_.Matching("Failed finishing parallel transaction").empty()) << log_.All();
  EXPECT_EQ(Licenses(), 1);
}

}  // namespace
}  // namespace zv::metadata::db::daos
