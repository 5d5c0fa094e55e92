#include "metadata/base/db/tx.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "commons/log/testing/recording_logger.h"
#include "metadata/base/db/connection_semaphore.h"
#include "metadata/base/db/context_keys.h"
#include "platform/sql/error.h"

namespace zv::metadata::base::db {
namespace {

using commons::log::testing::RecordingLogger;

struct FakeTx final : Transaction {
  std::optional<Error> commit_error, rollback_error;
  int commits = 0, rollbacks = 0;
  Status Commit(const zv::Context&) override {
    ++commits;
    return commit_error ? Status(Fail(*commit_error)) : Ok();
  }
  Result<std::int64_t> ExecContext(const zv::Context&, std::string_view, std::span<const Value>) override { return 1; }
  Result<Rows> QueryContext(const zv::Context&, std::string_view, std::span<const Value>) override { return Rows(); }
  Status Rollback(const zv::Context&) override {
    ++rollbacks;
    return rollback_error ? Status(Fail(*rollback_error)) : Ok();
  }
};

// A bearer whose transactions are FakeTx, over a real shared semaphore.
class FakeBearer final : public DatabaseBearer {
 public:
  explicit FakeBearer(std::shared_ptr<RecordingLogger> logger, int slots = 3)
      : logger_(logger), shared_(NewSharedConnectionSemaphore(logger, slots, std::chrono::milliseconds(100))) {}

  std::shared_ptr<FakeTx> next = std::make_shared<FakeTx>();
  std::optional<Error> begin_error;

  Result<std::shared_ptr<Transaction>> BeginTransaction(const zv::Context& ctx) override {
    auto sem = GetConnectionSemaphore(ctx, shared_);
    if (auto s = AcquireConnection(ctx, *sem); !s) return Fail(zv::Errorf("Cannot start transaction: %w", s.error()));
    if (begin_error) {
      sem->DoneWithConnection(ctx);
      return Fail(*begin_error);
    }
    return std::shared_ptr<Transaction>(next);
  }
  Status Close() override { return Ok(); }
  Dialect DbType() const override { return Dialect::kPostgres; }
  Result<Rows> ExecuteQuery(const zv::Context&, std::string_view, std::span<const Value>) override { return Rows(); }
  Result<std::int64_t> ExecuteStatement(const zv::Context&, std::string_view, std::span<const Value>) override {
    return 0;
  }
  const Features& GetFeatures() const override { std::abort(); }
  StatementBuilder GetStmtBuilder() const override { return StatementBuilder(); }
  Status Ping(const zv::Context&) override { return Ok(); }
  void ReleaseConnection(const zv::Context& ctx) override { GetConnectionSemaphore(ctx, shared_)->DoneWithConnection(ctx); }
  zv::Context WithChildConnectionSemaphore(const zv::Context& ctx, int) override { return ctx; }

  std::string Free() const { return shared_->String(); }

 private:
  std::shared_ptr<RecordingLogger> logger_;
  std::shared_ptr<SharedConnectionSemaphore> shared_;
};

Error SqlServerError(int native) { return platform::sql::DriverError("sqlserver", native, "25000", "no transaction"); }

TEST(TxTest, FinishOutcomes) {
  struct Case {
    const char* name;
    std::optional<Error> work_error, commit_error, rollback_error;
    int commits, rollbacks;
    std::string want;  // "" for success
  };
  const Error work("work failed");
  const Case cases[] = {
      {"commit", std::nullopt, std::nullopt, std::nullopt, 1, 0, ""},
      {"commit fails", std::nullopt, Error("disk full"), std::nullopt, 1, 0, "commit failed: disk full"},
      {"rollback returns the same error", work, std::nullopt, std::nullopt, 0, 1, "work failed"},
      {"rollback fails", work, std::nullopt, Error("gone"), 0, 1,
       "rollback failed with error gone, original error work failed"},
      {"already rolled back by SQL Server", work, std::nullopt, SqlServerError(3903), 0, 1, "work failed"},
      {"another SQL Server error", work, std::nullopt, SqlServerError(3902), 0, 1,
       "rollback failed with error sqlserver: no transaction (3902) (SQLSTATE 25000), original error work failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<RecordingLogger>();
    FakeBearer bearer(logger);
    bearer.next->commit_error = c.commit_error;
    bearer.next->rollback_error = c.rollback_error;
    auto ctx = WithTransaction(zv::Context::Background(), *logger, bearer);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(bearer.Free(), "2");
    auto id = GetTransaction(*ctx).second;
    ASSERT_TRUE(id.has_value());
    EXPECT_GE(*id, 0);
    Status got = FinishTransaction(*ctx, bearer, *logger, nullptr,
                                   [&]() -> Status { return c.work_error ? Status(Fail(*c.work_error)) : Ok(); });
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      if (std::string(c.name) == "rollback returns the same error") {
        EXPECT_TRUE(got.error().Is(work));
      }
      if (std::string(c.name) == "another SQL Server error") {
        // The driver's exact text is its own; the shape is ours.
        EXPECT_TRUE(got.error().Text().starts_with("rollback failed with error ")) << got.error().Text();
      } else {
        EXPECT_EQ(got.error().Text(), c.want);
      }
    }
    EXPECT_EQ(bearer.next->commits, c.commits);
    EXPECT_EQ(bearer.next->rollbacks, c.rollbacks);
    EXPECT_EQ(bearer.Free(), "3");
    EXPECT_TRUE(logger->Has("debug Finish transaction " + std::to_string(*id))) << logger->All();
    EXPECT_TRUE(logger->Has("debug Opening a new transaction with id " + std::to_string(*id))) << logger->All();
  }
}

TEST(TxTest, ExceptionRollsBackGivesTheSlotBackAndGoesOn) {
  auto logger = std::make_shared<RecordingLogger>();
  FakeBearer bearer(logger);
  auto ctx = WithTransaction(zv::Context::Background(), *logger, bearer);
  ASSERT_TRUE(ctx.has_value());
  bool ran_after = false;
  EXPECT_THROW(
      {
        (void)RunInTransaction(*ctx, bearer, *logger, []() -> Status { throw std::runtime_error("boom"); });
        ran_after = true;
      },
      std::runtime_error);
  EXPECT_FALSE(ran_after);
  EXPECT_EQ(bearer.next->rollbacks, 1);
  EXPECT_EQ(bearer.next->commits, 0);
  EXPECT_EQ(bearer.Free(), "3");
}

TEST(TxTest, FinishWithoutTransactionWarnsAndTouchesNothing) {
  auto logger = std::make_shared<RecordingLogger>();
  FakeBearer bearer(logger);
  Status got = FinishTransaction(zv::Context::Background(), bearer, *logger, nullptr,
                                 [] { return Status(Fail(Error("w"))); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "w");
  EXPECT_TRUE(logger->Has("warn Finish transaction called without a transaction ID")) << logger->All();
  EXPECT_EQ(bearer.next->commits + bearer.next->rollbacks, 0);
  EXPECT_EQ(bearer.Free(), "3");
}

TEST(TxTest, OpeningFails) {
  auto logger = std::make_shared<RecordingLogger>();
  FakeBearer full(logger, 1);
  auto first = WithTransaction(zv::Context::Background(), *logger, full);
  ASSERT_TRUE(first.has_value());
  auto second = WithTransaction(zv::Context::Background(), *logger, full);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "Cannot start transaction: reached maximum number of connections");

  FakeBearer refusing(logger, 1);
  refusing.begin_error = Error("driver says no");
  auto third = WithTransaction(zv::Context::Background(), *logger, refusing);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Text(), "driver says no");
  EXPECT_EQ(refusing.Free(), "1");
}

TEST(TxTest, ReductTransactionIfNotSupported) {
  auto logger = std::make_shared<RecordingLogger>();
  FakeBearer bearer(logger);
  auto ctx = WithTransaction(zv::Context::Background(), *logger, bearer);
  ASSERT_TRUE(ctx.has_value());
  auto forced = ctx->WithValue(kForceNoParallel, std::string("true"));
  auto other = ctx->WithValue(kForceNoParallel, std::string("yes"));
  struct Case {
    const char* name;
    zv::Context ctx;
    Dialect d;
    bool kept;
  };
  const Case cases[] = {
      {"postgres drops", *ctx, Dialect::kPostgres, false}, {"sqlite keeps", *ctx, Dialect::kSqlite, true},
      {"mssql drops", *ctx, Dialect::kMssql, false},       {"forced keeps", forced, Dialect::kPostgres, true},
      {"not exactly true", other, Dialect::kMysql, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, id] = GetTransaction(ReductTransactionIfNotSupported(c.ctx, c.d));
    EXPECT_EQ(tx != nullptr, c.kept);
    EXPECT_EQ(id.has_value(), c.kept);
  }
  EXPECT_TRUE(FinishTransaction(*ctx, bearer, *logger, nullptr, [] { return Ok(); }));
}

}  // namespace
}  // namespace zv::metadata::base::db
