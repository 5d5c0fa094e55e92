#include "metadata/db/daos/writes.h"

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "metadata/base/db/database_bearer.h"
#include "metadata/base/db/tx.h"
#include "metadata/db/daos/statements.h"
#include "metadata/model/records/compounds.h"
#include "metadata/testing/migrated_database.h"
#include "metadata/testing/recording_bearer.h"

namespace zv::metadata::db::daos {
namespace {

using commons::log::testing::RecordingLogger;
using metadata::testing::RecordingDatabaseBearer;
using model::records::MetadataLicense;

std::vector<std::int64_t> Ids(std::int64_t n) {
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 1; i <= n; ++i) ids.push_back(i);
  return ids;
}

MetadataLicense License(std::int64_t id, std::string name) {
  MetadataLicense l;
  l.Id = id;
  l.Name = std::move(name);
  return l;
}

class WritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = metadata::testing::MigratedDatabase::Open(Dialect::kSqlite);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    bearer_ = std::make_shared<RecordingDatabaseBearer>(db_->bearer());
    insert_ = BuildInsertStatement(ctx_, *bearer_, log_, "md_licenses", model::records::LicenseColumns());
  }

  std::int64_t CountLicenses() {
    auto rows = bearer_->ExecuteQuery(ctx_, "SELECT COUNT(*) FROM md_licenses", {});
    EXPECT_TRUE(rows.has_value());
    return rows ? *(*(*rows)[0].Int(0)) : -1;
  }

  zv::Context ctx_ = zv::Context::Background();
  RecordingLogger log_;
  std::unique_ptr<metadata::testing::MigratedDatabase> db_;
  std::shared_ptr<RecordingDatabaseBearer> bearer_;
  std::string insert_;
};

TEST_F(WritesTest, CreateFlags) {
  auto all = Create(ctx_, *bearer_, insert_, std::vector{License(1, "a"), License(2, "b"), License(3, "c")});
  EXPECT_TRUE(all.status);
  EXPECT_TRUE(all.flag);
  EXPECT_EQ(bearer_->Statements(), 3u);
  EXPECT_EQ(bearer_->Arguments(), 12u);

  // An insert that affects no row (an ignored duplicate) is no error.
  bearer_->SetStatementHook([](const auto&, std::size_t n) -> std::optional<Result<std::int64_t>> {
    if (n == 5) return std::int64_t{0};
    return std::nullopt;
  });
  auto short_one = Create(ctx_, *bearer_, insert_, std::vector{License(4, "d"), License(5, "e")});
  EXPECT_TRUE(short_one.status);
  EXPECT_FALSE(short_one.flag);

  // A failing row ends the call; the rows before it stay.
  bearer_->SetStatementHook(nullptr);
  auto failed = Create(ctx_, *bearer_, insert_, std::vector{License(6, "f"), License(7, "a"), License(8, "g")});
  EXPECT_FALSE(failed.status);
  EXPECT_FALSE(failed.flag);
  EXPECT_EQ(CountLicenses(), 5);
  EXPECT_TRUE(Create(ctx_, *bearer_, insert_, std::vector<MetadataLicense>{}).flag);
}

TEST_F(WritesTest, DeleteCutsIdListsIntoBatchesOf200) {
  std::vector<MetadataLicense> rows;
  for (auto id : Ids(450)) rows.push_back(License(id, "l" + std::to_string(id)));
  ASSERT_TRUE(Create(ctx_, *bearer_, insert_, rows).flag);
  bearer_->Reset();

  auto ids = Ids(450);
  auto deleted = Delete(ctx_, *bearer_, "md_licenses", "id", ids);
  EXPECT_TRUE(deleted.status);
  EXPECT_TRUE(deleted.flag);
  auto calls = bearer_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args.size(), 200u);
  EXPECT_EQ(calls[1].args.size(), 200u);
  EXPECT_EQ(calls[2].args.size(), 50u);
  EXPECT_EQ(calls[2].args.front(), Value(401));
  EXPECT_EQ(CountLicenses(), 0);

  bearer_->Reset();
  auto none = Delete(ctx_, *bearer_, "md_licenses", "id", {});
  EXPECT_TRUE(none.flag);
  EXPECT_EQ(bearer_->Statements(), 0u);
  auto missing = Delete(ctx_, *bearer_, "md_licenses", "id", {1, 2});
  EXPECT_TRUE(missing.status);
  EXPECT_FALSE(missing.flag);
}

TEST_F(WritesTest, DeleteStopsAtAFailingBatch) {
  bearer_->SetStatementHook([](const auto&, std::size_t n) -> std::optional<Result<std::int64_t>> {
    if (n == 2) return Fail(Error("disk full"));
    return std::nullopt;
  });
  auto deleted = Delete(ctx_, *bearer_, "md_licenses", "id", Ids(450));
  EXPECT_FALSE(deleted.flag);
  ASSERT_FALSE(deleted.status);
  EXPECT_EQ(deleted.status.error().Text(), "disk full");
  EXPECT_EQ(bearer_->Statements(), 2u);
}

TEST(BatchingTest, BatchesInListOrder) {
  const struct {
    std::int64_t n;
    std::vector<std::size_t> sizes;
  } cases[] = {{450, {200, 200, 50}}, {200, {200}}, {201, {200, 1}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> seen;
    auto ids = Ids(c.n);
    auto f = [&](const zv::Context&, std::span<const std::int64_t> batch, std::vector<std::int64_t>& out) {
      sizes.push_back(batch.size());
      out.insert(out.end(), batch.begin(), batch.end());
      return Ok();
    };
    ASSERT_TRUE(Batching(zv::Context::Background(), f, ids, seen));
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(seen, ids);
  }
}

TEST(BatchingTest, ErrorsEndTheLoop) {
  int calls = 0;
  int handler = 0;
  std::function<Status(const zv::Context&, std::span<const std::int64_t>, int&, bool)> f =
      [&](const zv::Context&, std::span<const std::int64_t>, int&, bool flag) -> Status {
    EXPECT_TRUE(flag);
    if (++calls == 2) return Fail(Error("second failed"));
    return Ok();
  };
  auto ids = Ids(450);
  auto st = BatchingWithFlag(zv::Context::Background(), f, ids, handler, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "second failed");
  EXPECT_EQ(calls, 2);

  std::function<Status(const zv::Context&, std::span<const std::string>, int&)> none;
  std::vector<std::string> names{"a"};
  EXPECT_EQ(BatchingStr(zv::Context::Background(), none, names, handler).error().Text(),
            "batching failed, bad argument - f can't be nil");
}

// A sub-table stand-in that records what it was asked to do.
struct FakePatcher final : Patcher, Remover {
  WriteOutcome Delete(const zv::Context&, const std::vector<std::int64_t>& ids) override {
    deleted.insert(deleted.end(), ids.begin(), ids.end());
    return {true};
  }
  WriteOutcome DeleteAll(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return Delete(ctx, ids);
  }
  WriteOutcome InsertAll(const zv::Context&, const ToFullDbEntityFunc&,
                         const std::vector<std::shared_ptr<const model::dbcommon::EntityModel>>& wanted) override {
    inserts += static_cast<int>(wanted.size());
    if (fail_insert) return {false, Fail(Error("insert failed"))};
    return {!wanted.empty()};
  }
  WriteOutcome UpdateAll(const zv::Context&, const std::vector<std::shared_ptr<model::dbcommon::DbEntity>>& e) override {
    updates += static_cast<int>(e.size());
    return {!e.empty()};
  }
  std::vector<std::int64_t> deleted;
  int inserts = 0, updates = 0;
  bool fail_insert = false;
};

struct Wanted final : model::dbcommon::EntityModel {
  bool IsEqualUpdateabaleFields(const model::dbcommon::DbEntity&) const override { return false; }
  bool IsSameEntity(const model::dbcommon::DbEntity&) const override { return false; }
  Result<std::shared_ptr<model::dbcommon::DbEntity>> Merge(const model::dbcommon::DbEntity&) const override {
    return Fail(Error("unused"));
  }
};

TEST(UpdateTest, SkipChangesNothing) {
  FakePatcher p;
  bool created = false;
  auto r = Update(zv::Context::Background(), p, 5, true, [&]() -> Result<bool> {
    created = true;
    return true;
  });
  EXPECT_TRUE(r.value());
  EXPECT_TRUE(p.deleted.empty());
  EXPECT_FALSE(created);
  r = Update(zv::Context::Background(), p, 5, false, [&]() -> Result<bool> { return false; });
  EXPECT_FALSE(r.value());
  EXPECT_EQ(p.deleted, std::vector<std::int64_t>{5});
}

TEST(UpdateIncrementalTest, InsertFailureStopsTheRest) {
  auto stored = std::make_shared<model::records::MetadataVersionTag>();
  stored->Id = 3;
  model::dbcommon::EntityListPatch patch({std::make_shared<Wanted>()}, {stored}, {9});
  FakePatcher p;
  p.fail_insert = true;
  auto r = UpdateIncremental(zv::Context::Background(), p, nullptr, patch);
  EXPECT_FALSE(r.status);
  EXPECT_EQ(p.updates, 0);
  EXPECT_TRUE(p.deleted.empty());

  FakePatcher ok;
  auto all = UpdateIncremental(zv::Context::Background(), ok, nullptr, patch);
  EXPECT_TRUE(all.status);
  EXPECT_TRUE(all.flag);
  EXPECT_EQ(ok.inserts, 1);
  EXPECT_EQ(ok.updates, 1);
  EXPECT_EQ(ok.deleted, std::vector<std::int64_t>{9});
}

TEST_F(WritesTest, ExecUpdateByIdentifier) {

  auto pkg = bearer_->ExecuteStatement(
      ctx_,
      "INSERT INTO md_packages (id,pkgid,name,lowercase_name,package_type,created,modified,respects_semver,"
      "min_write_level,base_model_complete) VALUES (1,'p','P','p','npm',0,0,1,0,0)",
      {});
  ASSERT_TRUE(pkg.has_value());
  ASSERT_TRUE(bearer_->ExecuteStatement(ctx_, "INSERT INTO md_sources (id,name,url) VALUES (2,'s','u')", {}));
  ASSERT_TRUE(bearer_->ExecuteStatement(
      ctx_, "INSERT INTO md_pkg_info_sources (id,package_id,source_id,modified) VALUES (3,1,2,10)", {}));
  auto link = std::make_shared<model::records::CompoundSourcesPackageInfoSources>();
  link->Id = 3;
  link->Modified = 99;
  auto missing = std::make_shared<model::records::CompoundSourcesPackageInfoSources>();
  missing->Id = 404;
  bearer_->Reset();
  auto r = ExecUpdate(ctx_, *bearer_, "md_pkg_info_sources", std::vector<std::shared_ptr<model::dbcommon::DbEntity>>{link, missing});
  EXPECT_TRUE(r.status);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(bearer_->Calls()[0].text, "UPDATE md_pkg_info_sources SET modified = ? WHERE id = ?");
  EXPECT_FALSE(ExecUpdate(ctx_, *bearer_, "md_pkg_info_sources", std::vector<std::shared_ptr<model::dbcommon::DbEntity>>{missing}).flag);
  EXPECT_FALSE(ExecUpdate(ctx_, *bearer_, "md_pkg_info_sources", {}).flag);

  // An entity offering no column fails, reporting the change made before it.
  auto tag = std::make_shared<model::records::MetadataPackageTag>();
  auto failed = ExecUpdate(ctx_, *bearer_, "md_pkg_info_sources", std::vector<std::shared_ptr<model::dbcommon::DbEntity>>{link, tag});
  EXPECT_TRUE(failed.flag);
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().Text(), "update statements must have at least one Set clause");
}

// On SQLite the insert runs in the caller's transaction; a failure is only logged.
TEST_F(WritesTest, TryCreateOnSqliteStaysInTheCallersTransaction) {
  auto tctx = base::db::WithTransaction(ctx_, log_, *bearer_);
  ASSERT_TRUE(tctx.has_value());
  ASSERT_TRUE(Create(*tctx, *bearer_, insert_, std::vector{License(1, "MIT")}).flag);
  auto create = [&](const zv::Context& c) -> Result<bool> {
    EXPECT_TRUE(base::db::GetTransaction(c).first);
    auto r = Create(c, *bearer_, insert_, std::vector{License(2, "MIT")});
    if (!r.status) return Fail(r.status.error());
    return r.flag;
  };
  EXPECT_TRUE(TryCreate(*tctx, log_, "license", *bearer_, create, false));
  EXPECT_TRUE(log_.Has("debug Can't create license. Will continue, assuming previously created (err: ")) << log_.All();
  EXPECT_TRUE(base::db::FinishTransaction(*tctx, *bearer_, log_, nullptr, [] { return Ok(); }));
  EXPECT_EQ(CountLicenses(), 1);
}

}  // namespace
}  // namespace zv::metadata::db::daos
