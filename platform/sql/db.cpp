#include "platform/sql/db.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/core/adaptive_mutex.h"
#include "platform/sql/driver.h"
#include "platform/sql/observed_driver.h"

namespace zv::platform::sql {

namespace driver {

std::optional<Error> ContextError(const Context& ctx) {
  if (!ctx.Done()) return std::nullopt;
  return ctx.Err().value_or(ContextCanceled());
}

ConnectorFactory PlainDriver(std::string_view name) {
  if (name == "sqlite3" || name == "sqlite") return NewSqliteConnector;
  if (name == "postgres") return NewPostgresConnector;
  if (name == "mysql") return NewMysqlConnector;
  if (name == "sqlserver" || name == "mssql") return NewOdbcConnector;
  if (name == "oracle" || name == "godror") return NewOracleConnector;
  return nullptr;
}

Error UnknownDriver(std::string_view name) {
  return Error(fmt::format("sql: unknown driver \"{}\"", name), ErrorKind::kInvalidArgument);
}

Result<std::unique_ptr<Connector>> NewConnector(std::string_view name, std::string_view dsn) {
  // Registered drivers are looked up only for a name no plain driver has,
  // and only here: a plain driver's statements never pass an observer.
  if (ConnectorFactory plain = PlainDriver(name)) return plain(dsn);
  return NewObservedConnector(name, dsn);
}

}  // namespace driver

namespace internal {

using Clock = std::chrono::steady_clock;

// Prepared statements of one connection, least recently used first out.
// The few most recent ones are also compared directly, without hashing:
// loops run one statement many times, and a transaction's writes mostly
// take turns among a few texts.
class StmtCache {
 public:
  driver::Stmt* Find(std::string_view text) {
    constexpr std::size_t kRecent = 4;
    std::size_t looked = 0;
    for (auto it = order_.begin(); it != order_.end() && looked < kRecent; ++it, ++looked) {
      if (it->first != text) continue;
      if (looked != 0) order_.splice(order_.begin(), order_, it);
      return it->second.get();
    }
    auto it = index_.find(text);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second.get();
  }
  driver::Stmt* Insert(std::string text, std::unique_ptr<driver::Stmt> stmt, std::size_t capacity) {
    order_.emplace_front(std::move(text), std::move(stmt));
    index_[order_.front().first] = order_.begin();
    while (order_.size() > capacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return order_.front().second.get();
  }
  void Erase(std::string_view text) {
    auto it = index_.find(text);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  // Statements go before their connection.
  void Clear() {
    index_.clear();
    order_.clear();
  }

 private:
  using Entry = std::pair<std::string, std::unique_ptr<driver::Stmt>>;
  std::list<Entry> order_;
  // Looked up by string_view without a copy.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::list<Entry>::iterator, Hash, std::equal_to<>> index_;
};

struct PooledConn {
  std::unique_ptr<driver::Conn> conn;
  Clock::time_point created;
  std::thread::id last_user;
  StmtCache stmts;
  ~PooledConn() { stmts.Clear(); }
};

using ConnPtr = std::unique_ptr<PooledConn>;

const Error& ClosedError() {
  static const Error err("sql: database is closed", ErrorKind::kClosed);
  return err;
}

struct HoldState;

struct Pool : std::enable_shared_from_this<Pool> {
  std::unique_ptr<driver::Connector> connector;

  // Every statement outside a transaction takes this twice, for a few list
  // operations: many threads meet here.
  mutable AdaptiveMutex mu;
  std::condition_variable_any cv;
  std::vector<ConnPtr> idle;  // guarded by mu
  int open = 0;               // guarded by mu
  int connecting = 0;         // guarded by mu: of `open`, not yet connected
  bool closed = false;        // guarded by mu
  int max_open = 0;           // guarded by mu
  int max_idle = 2;           // guarded by mu
  Clock::duration lifetime{0};  // guarded by mu
  std::size_t stmt_capacity = 256;  // guarded by mu
  std::int64_t waits = 0;     // guarded by mu
  // Threads asleep on `cv`; guarded by mu. A return wakes nobody when none
  // sleeps: a notify takes the condition variable's own mutex, which would
  // put every statement of every thread behind one more lock.
  int sleepers = 0;
  std::atomic<std::int64_t> prepares{0};
  std::vector<HoldState*> holds;  // guarded by mu: the live holds bound to this pool

  // A held connection sitting unused, taken over by a caller that would
  // otherwise wait; null when there is none. Call with `mu` held.
  ConnPtr StealLocked();
  // The held connection for `h`'s next call, else one from the pool.
  Result<ConnPtr> TakeHeld(const Context& ctx, HoldState& h);
  // After a held call: keeps `c` for the hold's next call while the hold
  // lasts, else returns it.
  void Park(HoldState& h, ConnPtr c);

  // Wakes one waiter, if any. Call with `mu` held.
  void NotifyLocked() {
    if (sleepers > 0) cv.notify_one();
  }

  // Call with `mu` held. The clock is read only when connections age.
  bool ExpiredLocked(const PooledConn& c) const {
    return lifetime > Clock::duration::zero() && Clock::now() - c.created >= lifetime;
  }

  Result<ConnPtr> Acquire(const Context& ctx) {
    // The context's callback may run on this very thread (from a Done()
    // call that notices the deadline), so it takes no lock: it raises a flag
    // and wakes the waiters, which also wake on their own now and then.
    std::shared_ptr<std::atomic<bool>> ended;  // set up only when a wait comes
    ContextCallback wake;
    auto deadline = ctx.Deadline();
    std::unique_lock lock(mu);
    bool waited = false;
    for (;;) {
      if (closed) return Fail(ClosedError());
      if ((ended && ended->load()) || (deadline && Clock::now() >= *deadline)) {
        lock.unlock();
        return Fail(driver::ContextError(ctx).value_or(ContextDeadlineExceeded()));
      }
      if (!idle.empty()) {
        // The connection this thread used last, if idle: the server side of
        // it is likely still warm on a nearby core.
        auto me = std::this_thread::get_id();
        auto pick = std::find_if(idle.rbegin(), idle.rend(), [&](const ConnPtr& p) { return p->last_user == me; });
        auto at = pick == idle.rend() ? idle.end() - 1 : std::next(pick).base();
        ConnPtr c = std::move(*at);
        idle.erase(at);
        c->last_user = me;
        bool expired = ExpiredLocked(*c);
        lock.unlock();
        // Checked outside the lock: the check is a system call.
        if (!expired && c->conn->StillAlive()) return c;
        c.reset();
        lock.lock();
        --open;
        continue;
      }
      if (max_open <= 0 || open < max_open) {
        ++open;
        ++connecting;
        lock.unlock();
        auto conn = connector->Connect(ctx);
        lock.lock();
        --connecting;
        if (!conn) {
          --open;
          NotifyLocked();
          return Fail(conn.error());
        }
        lock.unlock();
        auto pc = std::make_unique<PooledConn>();
        pc->conn = std::move(*conn);
        pc->created = Clock::now();
        pc->last_user = std::this_thread::get_id();
        return pc;
      }
      if (ConnPtr c = StealLocked()) {
        c->last_user = std::this_thread::get_id();
        return c;
      }
      if (!waited) {
        ++waits;
        waited = true;
        ended = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<Pool> weak = weak_from_this();
        lock.unlock();
        wake = ctx.OnDone([weak, ended] {
          ended->store(true);
          if (auto p = weak.lock()) p->cv.notify_all();
        });
        lock.lock();
        continue;  // look again: a connection may have come back meanwhile
      }
      auto until = Clock::now() + std::chrono::milliseconds(100);
      if (deadline && *deadline < until) until = *deadline;
      ++sleepers;
      cv.wait_until(lock, until);
      --sleepers;
    }
  }

  // Returns `c` to the pool; `reusable` false closes it whatever its state.
  void Release(ConnPtr c, bool reusable = true) {
    if (!c) return;
    bool keep = reusable && !c->conn->Broken();
    {
      std::lock_guard lock(mu);
      if (keep && !closed && !ExpiredLocked(*c) && static_cast<int>(idle.size()) < max_idle) {
        idle.push_back(std::move(c));
      } else {
        --open;
      }
      NotifyLocked();
    }
    c.reset();  // closes a connection not kept, outside the lock
  }

  std::size_t StmtCapacity() const {
    std::lock_guard lock(mu);
    return stmt_capacity;
  }

  // The cached statement for `text` on `c`, prepared on first use.
  Result<driver::Stmt*> Statement(const Context& ctx, PooledConn& c, std::string_view text) {
    if (auto* s = c.stmts.Find(text)) return s;
    auto stmt = c.conn->Prepare(ctx, text);
    if (!stmt) return Fail(stmt.error());
    prepares.fetch_add(1, std::memory_order_relaxed);
    return c.stmts.Insert(std::string(text), std::move(*stmt), StmtCapacity());
  }

  template <class T, class Fn>
  Result<T> Run(const Context& ctx, PooledConn& c, std::string_view text, Fn fn) {
    auto stmt = Statement(ctx, c, text);
    if (!stmt) return Fail(stmt.error());
    Result<T> out = fn(**stmt);
    // A failed statement is prepared afresh next time: it may be stale.
    if (!out) c.stmts.Erase(text);
    return out;
  }

  Result<Rows> QueryOn(const Context& ctx, PooledConn& c, std::string_view text, std::span<const Value> args) {
    if (auto st = CheckTextArguments(args); !st) return Fail(st.error());
    return Run<Rows>(ctx, c, text, [&](driver::Stmt& s) { return s.Query(ctx, args); });
  }
  Status QueryIntoOn(const Context& ctx, PooledConn& c, std::string_view text, std::span<const Value> args,
                     RowSink& sink) {
    if (auto st = CheckTextArguments(args); !st) return st;
    return Run<void>(ctx, c, text, [&](driver::Stmt& s) { return s.QueryInto(ctx, args, sink); });
  }
  Result<std::int64_t> ExecOn(const Context& ctx, PooledConn& c, std::string_view text, std::span<const Value> args) {
    if (auto st = CheckTextArguments(args); !st) return Fail(st.error());
    return Run<std::int64_t>(ctx, c, text, [&](driver::Stmt& s) { return s.Exec(ctx, args); });
  }

  void Close() {
    std::vector<ConnPtr> drop;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      open -= static_cast<int>(idle.size());
      drop.swap(idle);
      cv.notify_all();
    }
  }
};

struct TxState {
  std::shared_ptr<Pool> pool;
  std::mutex mu;
  ConnPtr conn;  // guarded by mu; null once ended

  ~TxState() {
    if (conn) {
      // Unended: nothing of it may stay; a failed rollback closes the connection.
      bool clean = static_cast<bool>(conn->conn->Rollback(Context::Background()));
      pool->Release(std::move(conn), clean);
    }
  }
};

struct HoldState {
  const std::thread::id owner = std::this_thread::get_id();
  std::mutex mu;               // guards pool and ended
  std::shared_ptr<Pool> pool;  // the DB it serves, bound on first use
  bool ended = false;          // also read under pool->mu
  ConnPtr parked;              // guarded by pool->mu

  // The pool's state to use for a call of this thread on `p`, or null when
  // the call is not held (another thread, another DB, ended).
  HoldState* For(const std::shared_ptr<Pool>& p) {
    if (std::this_thread::get_id() != owner) return nullptr;
    std::lock_guard lock(mu);
    if (ended) return nullptr;
    if (pool == nullptr) {
      pool = p;
      std::lock_guard plock(p->mu);
      p->holds.push_back(this);
    }
    return pool == p ? this : nullptr;
  }

  void End() {
    std::shared_ptr<Pool> p;
    ConnPtr c;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      p = pool;
      if (p == nullptr) {
        ended = true;
        return;
      }
      std::lock_guard plock(p->mu);
      ended = true;
      std::erase(p->holds, this);
      c = std::move(parked);
    }
    p->Release(std::move(c));
  }
};

ConnPtr Pool::StealLocked() {
  for (HoldState* h : holds) {
    if (h->parked) return std::move(h->parked);
  }
  return nullptr;
}

Result<ConnPtr> Pool::TakeHeld(const Context& ctx, HoldState& h) {
  ConnPtr c;
  {
    std::lock_guard lock(mu);
    if (closed) return Fail(ClosedError());
    c = std::move(h.parked);
  }
  // As for an idle one: a connection the server closed meanwhile is dropped.
  if (c && c->conn->StillAlive()) return c;
  if (c) Release(std::move(c), false);
  return Acquire(ctx);
}

void Pool::Park(HoldState& h, ConnPtr c) {
  if (!c) return;
  if (!c->conn->Broken()) {
    std::lock_guard lock(mu);
    if (!h.ended && !closed && !ExpiredLocked(*c)) {
      h.parked = std::move(c);
      NotifyLocked();  // a waiter may take it over
      return;
    }
  }
  Release(std::move(c));
}

const ContextKey<std::shared_ptr<HoldState>> kHoldKey{"sql-connection-hold"};

// The hold serving a call of this thread on `pool` within `ctx`, or null.
HoldState* HeldFor(const Context& ctx, const std::shared_ptr<Pool>& pool) {
  const auto* h = ctx.Value(kHoldKey);
  return h == nullptr || *h == nullptr ? nullptr : (*h)->For(pool);
}

const Error& TxDoneError() {
  static const Error err("sql: transaction has already been committed or rolled back", ErrorKind::kInvalidArgument);
  return err;
}

}  // namespace internal

using internal::ConnPtr;

Result<std::unique_ptr<DB>> DB::Open(std::string_view driver_name, std::string_view dsn) {
  auto connector = driver::NewConnector(driver_name, dsn);
  if (!connector) return Fail(connector.error());
  auto pool = std::make_shared<internal::Pool>();
  pool->connector = std::move(*connector);
  return std::unique_ptr<DB>(new DB(std::move(pool)));
}

DB::~DB() { Close(); }

void DB::SetMaxOpenConns(int n) {
  std::lock_guard lock(pool_->mu);
  pool_->max_open = n;
  pool_->cv.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  std::vector<ConnPtr> drop;
  std::lock_guard lock(pool_->mu);
  pool_->max_idle = n < 0 ? 0 : n;
  while (static_cast<int>(pool_->idle.size()) > pool_->max_idle) {
    drop.push_back(std::move(pool_->idle.front()));
    pool_->idle.erase(pool_->idle.begin());
    --pool_->open;
  }
  pool_->cv.notify_all();
}

void DB::SetConnMaxLifetime(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(pool_->mu);
  pool_->lifetime = d;
}

void DB::SetStmtCacheSize(std::size_t n) {
  std::lock_guard lock(pool_->mu);
  pool_->stmt_capacity = n == 0 ? 1 : n;
}

Status DB::Ping(const Context& ctx) {
  {
    // Connections made and every one in use: the database has answered
    // them, and a health check must not queue behind the work it checks on
    // (opening one more may wait for the locks that work waits for).
    std::lock_guard lock(pool_->mu);
    if (pool_->idle.empty() && pool_->open - pool_->connecting > 0) return Ok();
  }
  auto c = pool_->Acquire(ctx);
  if (!c) return Fail(c.error());
  Status st = (*c)->conn->Ping(ctx);
  pool_->Release(std::move(*c));
  return st;
}

ConnectionHold::ConnectionHold(const Context& parent)
    : state_(std::make_shared<internal::HoldState>()), ctx_(parent.WithValue(internal::kHoldKey, state_)) {}

ConnectionHold::~ConnectionHold() { state_->End(); }

namespace internal {

// Runs `fn` on a connection outside a transaction: the context's hold's, or
// one taken from the pool and given back.
template <class T, class Fn>
Result<T> OnConnection(const std::shared_ptr<Pool>& pool, const Context& ctx, Fn fn) {
  HoldState* h = HeldFor(ctx, pool);
  auto c = h != nullptr ? pool->TakeHeld(ctx, *h) : pool->Acquire(ctx);
  if (!c) return Fail(c.error());
  Result<T> out = fn(**c);
  if (h != nullptr) {
    pool->Park(*h, std::move(*c));
  } else {
    pool->Release(std::move(*c));
  }
  return out;
}

}  // namespace internal

Result<Rows> DB::Query(const Context& ctx, std::string_view text, std::span<const Value> args) {
  return internal::OnConnection<Rows>(pool_, ctx,
                                      [&](internal::PooledConn& c) { return pool_->QueryOn(ctx, c, text, args); });
}

Status DB::QueryInto(const Context& ctx, std::string_view text, std::span<const Value> args, RowSink& sink) {
  return internal::OnConnection<void>(
      pool_, ctx, [&](internal::PooledConn& c) { return pool_->QueryIntoOn(ctx, c, text, args, sink); });
}

Result<std::int64_t> DB::Exec(const Context& ctx, std::string_view text, std::span<const Value> args) {
  return internal::OnConnection<std::int64_t>(
      pool_, ctx, [&](internal::PooledConn& c) { return pool_->ExecOn(ctx, c, text, args); });
}

Result<Tx> DB::Begin(const Context& ctx) {
  auto c = pool_->Acquire(ctx);
  if (!c) return Fail(c.error());
  if (auto st = (*c)->conn->Begin(ctx); !st) {
    pool_->Release(std::move(*c), false);
    return Fail(st.error());
  }
  auto state = std::make_shared<internal::TxState>();
  state->pool = pool_;
  state->conn = std::move(*c);
  return Tx(std::move(state));
}

void DB::Close() { pool_->Close(); }

PoolStats DB::Stats() const {
  std::lock_guard lock(pool_->mu);
  PoolStats s;
  s.open = pool_->open;
  s.idle = static_cast<int>(pool_->idle.size());
  s.waits = pool_->waits;
  s.prepares = pool_->prepares.load(std::memory_order_relaxed);
  return s;
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view text, std::span<const Value> args) const {
  std::lock_guard lock(state_->mu);
  if (!state_->conn) return Fail(internal::TxDoneError());
  return state_->pool->QueryOn(ctx, *state_->conn, text, args);
}

Status Tx::QueryInto(const Context& ctx, std::string_view text, std::span<const Value> args, RowSink& sink) const {
  std::lock_guard lock(state_->mu);
  if (!state_->conn) return Fail(internal::TxDoneError());
  return state_->pool->QueryIntoOn(ctx, *state_->conn, text, args, sink);
}

Result<std::int64_t> Tx::Exec(const Context& ctx, std::string_view text, std::span<const Value> args) const {
  std::lock_guard lock(state_->mu);
  if (!state_->conn) return Fail(internal::TxDoneError());
  return state_->pool->ExecOn(ctx, *state_->conn, text, args);
}

Status Tx::Commit(const Context& ctx) const {
  ConnPtr c;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->conn) return Fail(internal::TxDoneError());
    c = std::move(state_->conn);
  }
  Status st = c->conn->Commit(ctx);
  bool clean = true;
  // A commit refused (busy, deferred constraint) may leave the transaction
  // open: end it, or never hand the connection out again.
  if (!st) clean = static_cast<bool>(c->conn->Rollback(ctx));
  state_->pool->Release(std::move(c), clean);
  return st;
}

Status Tx::Rollback(const Context& ctx) const {
  ConnPtr c;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->conn) return Fail(internal::TxDoneError());
    c = std::move(state_->conn);
  }
  Status st = c->conn->Rollback(ctx);
  state_->pool->Release(std::move(c), static_cast<bool>(st));
  return st;
}

}  // namespace zv::platform::sql
