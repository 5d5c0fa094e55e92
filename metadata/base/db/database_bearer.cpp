#include "metadata/base/db/database_bearer.h"

#include <optional>
#include <utility>

#include "commons/newrelic/apm.h"
#include "metadata/base/db/apm_drivers.h"
#include "metadata/base/db/context_keys.h"
#include "metadata/base/db/tx.h"
#include "metadata/base/dbutil/dbutil.h"
#include "metadata/util/jobs/retry.h"
#include "platform/format/format.h"
#include "platform/fs/fs.h"
#include "platform/sql/builder/dialect.h"

namespace zv::metadata::base::db {
namespace {

using platform::sql::DB;
using platform::sql::Tx;
namespace builder = platform::sql::builder;

class PoolTransaction final : public Transaction {
 public:
  explicit PoolTransaction(Tx tx) : tx_(std::move(tx)) {}
  Status Commit(const zv::Context& ctx) override { return tx_.Commit(ctx); }
  Result<std::int64_t> ExecContext(const zv::Context& ctx, std::string_view text, std::span<const Value> args) override {
    return tx_.Exec(ctx, text, args);
  }
  Result<Rows> QueryContext(const zv::Context& ctx, std::string_view text, std::span<const Value> args) override {
    return tx_.Query(ctx, text, args);
  }
  Status QueryContextInto(const zv::Context& ctx, std::string_view text, std::span<const Value> args,
                          platform::sql::RowSink& sink) override {
    return tx_.QueryInto(ctx, text, args, sink);
  }
  Status Rollback(const zv::Context& ctx) override { return tx_.Rollback(ctx); }

 private:
  Tx tx_;
};

class SettingsFeatures final : public Features {
 public:
  explicit SettingsFeatures(std::function<DatabaseSettings()> settings) : settings_(std::move(settings)) {}
  bool ParallelSelectEnabled(const zv::Context& ctx) const override {
    DatabaseSettings s = settings_();
    return !s.disable_parallel_select && !IsForceNoParallel(ctx) && s.dialect != Dialect::kMssql;
  }

 private:
  std::function<DatabaseSettings()> settings_;
};

class Bearer final : public DatabaseBearer {
 public:
  Bearer(DatabaseBearerOptions options, std::shared_ptr<DB> db)
      : options_(std::move(options)),
        db_(std::move(db)),
        features_(options_.features != nullptr ? options_.features : NewFeatures(options_.settings)) {
    DatabaseSettings s = options_.settings();
    dialect_ = s.dialect;
    if (options_.logger != nullptr) {
      semaphore_ = NewSharedConnectionSemaphore(options_.logger, s.max_open_connections, s.wait_for_connection_timeout);
    }
  }

  Result<std::shared_ptr<Transaction>> BeginTransaction(const zv::Context& ctx) override {
    if (db_ == nullptr) return Fail(Offline());
    Log().Tracefc(ctx, "Beginning transaction...");
    auto sem = GetConnectionSemaphore(ctx, semaphore_);
    if (auto s = AcquireConnection(ctx, *sem); !s) return Fail(zv::Errorf("Cannot start transaction: %w", s.error()));
    auto tx = db_->Begin(ctx);
    if (!tx) {
      sem->DoneWithConnection(ctx);
      return Fail(tx.error());
    }
    auto out = std::make_shared<PoolTransaction>(std::move(*tx));
    Log().Debugfc(ctx, "Transaction %v begins", static_cast<const void*>(out.get()));
    return std::shared_ptr<Transaction>(std::move(out));
  }

  Status Close() override {
    if (db_ != nullptr) db_->Close();
    return Ok();
  }

  Dialect DbType() const override { return dialect_; }

  Result<Rows> ExecuteQuery(const zv::Context& ctx, std::string_view text, std::span<const Value> args) override {
    return RunCall(ctx, "query", text, args, [&](Transaction* tx, const zv::Context& c, std::span<const Value> a) {
      return tx ? tx->QueryContext(c, text, a) : db_->Query(c, text, a);
    });
  }

  Status ExecuteQueryInto(const zv::Context& ctx, std::string_view text, std::span<const Value> args,
                          platform::sql::RowSink& sink) override {
    return RunCall(ctx, "query", text, args, [&](Transaction* tx, const zv::Context& c, std::span<const Value> a) {
      return tx ? tx->QueryContextInto(c, text, a, sink) : db_->QueryInto(c, text, a, sink);
    });
  }

  Result<std::int64_t> ExecuteStatement(const zv::Context& ctx, std::string_view text,
                                        std::span<const Value> args) override {
    if (IsReadOnly(ctx)) return Fail(Error("failed to execute statement - read only context"));
    Result<std::int64_t> n =
        RunCall(ctx, "statement", text, args, [&](Transaction* tx, const zv::Context& c, std::span<const Value> a) {
          return tx ? tx->ExecContext(c, text, a) : db_->Exec(c, text, a);
        });
    if (n) Log().Tracefc(ctx, "Statement %v affected %v rows", text, *n);
    return n;
  }

  const Features& GetFeatures() const override { return *features_; }

  StatementBuilder GetStmtBuilder() const override { return StatementBuilder(builder::FormatFor(dialect_)); }

  Status Ping(const zv::Context& ctx) override {
    if (db_ == nullptr) return Fail(Offline());
    return db_->Ping(ctx);
  }

  void ReleaseConnection(const zv::Context& ctx) override {
    if (semaphore_ == nullptr) return;
    Log().Debugfc(ctx, "Releasing database connection...");
    GetConnectionSemaphore(ctx, semaphore_)->DoneWithConnection(ctx);
  }

  zv::Context WithChildConnectionSemaphore(const zv::Context& ctx, int slots) override {
    if (semaphore_ == nullptr) return ctx;
    return db::WithChildConnectionSemaphore(ctx, options_.logger, slots,
                                            options_.settings().wait_for_connection_timeout, semaphore_);
  }

 private:
  // What runs one query or statement: the context's transaction, or the pool
  // with a slot given back when the runner goes, exceptions included. Both
  // the transaction and the context are borrowed from the call's context,
  // which outlives the runner: no reference counts move per statement.
  class Runner {
   public:
    Runner(Transaction* tx, std::optional<TransactionId> tx_id, std::shared_ptr<ConnectionSemaphore> slot,
           const zv::Context& ctx)
        : tx(tx), tx_id(tx_id), slot_(std::move(slot)), ctx_(&ctx) {}
    Runner(Runner&& o) noexcept
        : tx(o.tx), tx_id(o.tx_id), slot_(std::exchange(o.slot_, nullptr)), ctx_(o.ctx_) {}
    Runner& operator=(Runner&&) = delete;
    ~Runner() { Release(); }
    void Release() {
      if (slot_ != nullptr) std::exchange(slot_, nullptr)->DoneWithConnection(*ctx_);
    }
    Transaction* tx;
    std::optional<TransactionId> tx_id;

   private:
    std::shared_ptr<ConnectionSemaphore> slot_;
    const zv::Context* ctx_;
  };

  // GetTransaction's answer read in place, without copying the shared
  // transaction out of the context.
  Result<Runner> GetRunner(const zv::Context& ctx) {
    const auto* rec = ctx.Value(kTransaction);
    if (rec != nullptr && *rec != nullptr && (*rec)->tx != nullptr) {
      TransactionId id = (*rec)->id;
      Log().Tracefc(ctx, "Reusing connection from transaction %v", id);
      return Runner((*rec)->tx.get(), id, nullptr, ctx);
    }
    auto sem = GetConnectionSemaphore(ctx, semaphore_);
    if (auto s = AcquireConnection(ctx, *sem); !s) return Fail(s.error());
    Log().Tracefc(ctx, "Connection acquired");
    return Runner(nullptr, std::nullopt, std::move(sem), ctx);
  }

  // One query or statement (`kind`): `run(transaction or null, context,
  // arguments)` on the context's transaction or a slot of the pool, with the
  // lines and the APM transaction of every call.
  template <class F>
  auto RunCall(const zv::Context& ctx, const char* kind, std::string_view text, std::span<const Value> args, F run)
      -> decltype(run(nullptr, ctx, args)) {
    if (db_ == nullptr) return Fail(Offline());
    Log().Tracefc(ctx, "Acquiring connection for %s %v", kind, text);
    auto runner = GetRunner(ctx);
    if (!runner) return Fail(zv::Errorf("Cannot acquire a connection for %s %s: %w", kind, text, runner.error()));
    if (Log().Enabled(commons::log::Level::kDebug)) {
      Log().Debugfc(ctx, "Executing %s %s on transaction %v", kind, text, TxIdText(runner->tx_id));
    }
    ConvertedArgs converted(dialect_, args);
    // Read once a call: every read takes the configuration's lock.
    const DatabaseSettings settings = options_.settings();
    auto start = Now();
    auto out = WithApm(ctx, text, settings.apm_enabled,
                       [&](const zv::Context& c) { return run(runner->tx, c, converted.args); });
    Finished(ctx, kind, start, text, out, runner->tx_id, settings.slow_queries_threshold);
    // Rows arrive fully read: the slot may go back before they are looked at.
    runner->Release();
    return out;
  }

  // Runs `run`, as an APM transaction named by the SQL text when the agent is
  // on (`apm_enabled`) and has an application; the transaction ends whatever
  // the outcome.
  template <class F>
  auto WithApm(const zv::Context& ctx, std::string_view text, bool apm_enabled, F run) -> decltype(run(ctx)) {
    std::shared_ptr<commons::newrelic::Application> app;
    if (options_.agent != nullptr && apm_enabled) app = options_.agent->GetNewRelicApp();
    if (app == nullptr) return run(ctx);
    std::shared_ptr<commons::newrelic::Transaction> txn = app->StartTransaction(std::string(text));
    struct EndTxn {
      commons::newrelic::Transaction& t;
      ~EndTxn() { t.End(); }
    } end{*txn};
    auto out = run(ctx.WithValue(kApmTransaction, txn));
    if (!out) txn->NoticeError(out.error());
    return out;
  }

  static std::string TxIdText(std::optional<TransactionId> id) { return id ? std::to_string(*id) : "<nil>"; }

  // The arguments as the driver takes them: SQL Server's texts marked
  // VARCHAR in a copy, every other dialect's passed on as they are.
  struct ConvertedArgs {
    ConvertedArgs(Dialect dialect, std::span<const Value> given) : args(given) {
      if (dialect == Dialect::kMssql) Convert(dialect);
    }
    // Apart, so that the constructor stays small enough to inline.
    [[gnu::noinline]] void Convert(Dialect dialect) {
      copy = builder::ConvertArgsTypes(dialect, std::vector<Value>(args.begin(), args.end()));
      args = copy;
    }
    std::span<const Value> args;
    std::vector<Value> copy;
  };

  // The closing trace line and the slow-statement line of one call; the
  // texts of the trace line are made only when it is written.
  template <class T>
  void Finished(const zv::Context& ctx, const char* kind, std::chrono::steady_clock::time_point start,
                std::string_view text, const Result<T>& out, std::optional<TransactionId> tx_id,
                std::chrono::nanoseconds slow_threshold) {
    auto took = Now() - start;
    if (Log().Enabled(commons::log::Level::kTrace)) {
      std::string id = TxIdText(tx_id), err = out ? std::string("<nil>") : out.error().Text();
      auto d = zv::format::Duration(took);
      if (std::string_view(kind) == "query") {
        Log().Tracefc(ctx, "Finish execute query on transaction %v in %v (err = %v)", id, d, err);
      } else {
        Log().Tracefc(ctx, "Finish execute statement on transaction %v in %v (err = %v)", id, d, err);
      }
    }
    LogSlowQuery(ctx, kind, took, text, slow_threshold);
  }

  void LogSlowQuery(const zv::Context& ctx, const char* kind, std::chrono::steady_clock::duration took,
                    std::string_view text, std::chrono::nanoseconds threshold) {
    if (threshold > std::chrono::nanoseconds::zero() && took > threshold) {
      Log().Infofc(ctx, "Slow %s detected (%v) - %s", kind,
                   zv::format::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(took)), text);
    }
  }

  // The injected clock, else the steady clock read straight: two reads a
  // call, so no call through an empty std::function's stand-in.
  std::chrono::steady_clock::time_point Now() const {
    return options_.now ? options_.now() : std::chrono::steady_clock::now();
  }

  static Error Offline() { return Error("database bearer is not connected"); }
  commons::log::Logger& Log() { return *options_.logger; }

  DatabaseBearerOptions options_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<const Features> features_;
  Dialect dialect_;
  std::shared_ptr<SharedConnectionSemaphore> semaphore_;
};

// One connection attempt: open, then ping; a failed ping closes the pool.
Result<std::shared_ptr<DB>> Attempt(const zv::Context& ctx, const DatabaseBearerOptions& o) {
  auto db = DB::Open(o.driver, o.native_url);
  if (!db) {
    o.logger->Debugfc(ctx, "Database open failed with error %v", db.error());
    return Fail(db.error());
  }
  if (auto p = (*db)->Ping(ctx); !p) {
    o.logger->Debugfc(ctx, "Database ping failed with error %v", p.error());
    (*db)->Close();
    return Fail(p.error());
  }
  return std::shared_ptr<DB>(std::move(*db));
}

Result<std::shared_ptr<DB>> Connect(const zv::Context& ctx, const DatabaseBearerOptions& o) {
  auto outcome = util::jobs::ExecuteWithRetry<std::shared_ptr<DB>>(
      ctx, [logger = o.logger](const zv::Context& c, const std::string& line) { logger->Debugfc(c, "%s", line); },
      "[RETRY] Initiating database connection: ", "dbConnect", [&ctx, &o] { return Attempt(ctx, o); },
      std::max(o.attempts, 1), o.attempt_interval);
  if (outcome.success && outcome.result) return std::move(*outcome.result);
  Error last = outcome.err.value_or(ContextCanceled());
  if (o.settings().dialect == Dialect::kOracle && dbutil::IsOracleDriverError(model::DatabaseType::kOracle, last)) {
    o.logger->Errorfc(ctx,
                      "Oracle database support libraries are missing. Install the Oracle Instant Client and make "
                      "its folder known to the loader (LD_LIBRARY_PATH or ldconfig); see the Oracle client set-up "
                      "in the installation guide.");
  }
  return Fail(zv::Errorf("error connecting to database. giving up: %w", last));
}

Result<std::shared_ptr<DatabaseBearer>> Init(const zv::Context& ctx, DatabaseBearerOptions& o) {
  o.logger->Debugfc(ctx, "Init db with config: %v", o.safe_config);
  if (o.resolve_url) {
    auto url = o.resolve_url(ctx);
    if (!url) return Fail(url.error());
    o.native_url = std::move(*url);
  }
  DatabaseSettings s = o.settings();
  if (s.dialect == Dialect::kSqlite) {
    if (auto m = MakeSqliteDirectory(o.native_url); !m) return Fail(m.error());
  }
  if (auto r = RegisterApmDrivers(); !r) return Fail(r.error());
  o.logger->Infofc(ctx, "Connecting to (db config: %v)", o.safe_config);
  auto db = Connect(ctx, o);
  if (!db) return Fail(db.error());
  o.logger->Debugfc(ctx, "Connection to (db config: %v) successful", o.safe_config);
  (*db)->SetMaxIdleConns(s.max_idle_connections);
  if (s.max_open_connections < 1) {
    (*db)->Close();
    o.logger->Panicfc(ctx, "Database MaxOpenConnections should be at least 1 (%v)", s.max_open_connections);
    return Fail(zv::Errorf("Database MaxOpenConnections should be at least 1 (%v)", s.max_open_connections));
  }
  (*db)->SetMaxOpenConns(s.max_open_connections);
  (*db)->SetConnMaxLifetime(std::chrono::hours(1));
  return std::shared_ptr<DatabaseBearer>(std::make_shared<Bearer>(std::move(o), std::move(*db)));
}

}  // namespace

Status MakeSqliteDirectory(const std::string& native_url) {
  std::string path = native_url;
  if (path.starts_with("file:")) path.erase(0, 5);
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  if (path.empty() || path == ":memory:") return Ok();
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return Ok();
  return platform::fs::MakeDirAll(path.substr(0, slash), 0700);
}

std::shared_ptr<const Features> NewFeatures(std::function<DatabaseSettings()> settings) {
  return std::make_shared<const SettingsFeatures>(std::move(settings));
}

Result<std::shared_ptr<DatabaseBearer>> NewDatabaseBearer(const zv::Context& ctx, DatabaseBearerOptions options) {
  std::string safe = options.safe_config;
  auto logger = options.logger;
  auto b = Init(ctx, options);
  if (!b) {
    logger->Panicfc(ctx, "Could not initialize database (db config: %v): %+v", safe, b.error());
    return Fail(b.error());
  }
  return b;
}

std::shared_ptr<DatabaseBearer> NewOfflineDatabaseBearer(Dialect dialect) {
  DatabaseBearerOptions o;
  o.settings = [dialect] {
    DatabaseSettings s;
    s.dialect = dialect;
    return s;
  };
  return std::make_shared<Bearer>(std::move(o), nullptr);
}

}  // namespace zv::metadata::base::db
