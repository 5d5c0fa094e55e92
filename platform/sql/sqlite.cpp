// SQLite driver over libsqlite3.
//
// Data source: a path, ":memory:" or a "file:" URI, then "?" and parameters.
// "_fk" (foreign keys), "_busy_timeout" (ms, default 5000), "_txlock"
// (deferred, immediate, exclusive), "_journal_mode" and "_synchronous" are
// ours; every other parameter goes to SQLite as a URI parameter.
//
// Text compares as on the other engines: LIKE is case-sensitive on every
// connection, and LOWER maps every rune by the Unicode simple case mapping
// (platform::encoding::ToLower), not ASCII alone, so that a column lowered by
// the database matches a pattern lowered by the program.
#include <sqlite3.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/cpus/cpus.h"
#include "platform/encoding/lower.h"
#include "platform/lock/spin_park_mutex.h"
#include "platform/sql/driver.h"
#include "platform/sql/dsn_util.h"
#include "platform/sql/error.h"

namespace zv::platform::sql::driver {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kDriver = "sqlite3";

struct Options {
  std::string uri;  // what sqlite3_open_v2 receives
  bool shared_memory = false;
  bool shared_cache = false;  // "cache=shared": the pool's connections share one pager
  std::optional<bool> foreign_keys;
  int busy_timeout_ms = 5000;
  std::string begin = "BEGIN";
  std::string journal_mode;
  std::string synchronous;
};

bool IsWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c); });
}

Error BadDsn(std::string_view what) {
  return Error(fmt::format("sqlite3: {}", what), ErrorKind::kInvalidArgument);
}

Result<Options> ParseDsn(std::string_view dsn) {
  static std::atomic<unsigned> memory_seq{0};
  Options o;
  auto q = dsn.find('?');
  std::string_view path = dsn.substr(0, q);
  auto params = internal::ParseQuery(q == std::string_view::npos ? std::string_view() : dsn.substr(q + 1));
  if (!params) return Fail(params.error());
  std::string uri_params;
  for (auto& [k, v] : *params) {
    if (k == "_fk" || k == "_foreign_keys") {
      o.foreign_keys = internal::ParseBool(v);
      if (!o.foreign_keys) return Fail(BadDsn(fmt::format("invalid {} \"{}\"", k, v)));
    } else if (k == "_busy_timeout" || k == "_timeout") {
      char* end = nullptr;
      long ms = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || ms < 0 || ms > 3600000) return Fail(BadDsn(fmt::format("invalid {} \"{}\"", k, v)));
      o.busy_timeout_ms = static_cast<int>(ms);
    } else if (k == "_txlock") {
      if (v == "deferred") o.begin = "BEGIN";
      else if (v == "immediate") o.begin = "BEGIN IMMEDIATE";
      else if (v == "exclusive") o.begin = "BEGIN EXCLUSIVE";
      else return Fail(BadDsn(fmt::format("invalid _txlock \"{}\"", v)));
    } else if (k == "_journal_mode" || k == "_journal") {
      if (!IsWord(v)) return Fail(BadDsn(fmt::format("invalid {} \"{}\"", k, v)));
      o.journal_mode = v;
    } else if (k == "_synchronous" || k == "_sync") {
      if (!IsWord(v)) return Fail(BadDsn(fmt::format("invalid {} \"{}\"", k, v)));
      o.synchronous = v;
    } else if (k.starts_with("_")) {
      // Ours are few; a misspelt one must not pass silently.
      return Fail(BadDsn(fmt::format("unknown parameter \"{}\"", k)));
    } else {
      if (k == "cache") o.shared_cache = v == "shared";
      uri_params += fmt::format("{}{}={}", uri_params.empty() ? "" : "&", internal::PercentEncode(k),
                                internal::PercentEncode(v));
    }
  }
  if (path.empty() || path == ":memory:" || path == "file::memory:") {
    // One database for the whole pool: a named in-memory database in shared
    // cache, kept alive by a connection the connector pins.
    o.shared_memory = true;
    o.uri = fmt::format("file:zvmem-{}-{}?mode=memory&cache=shared", ::getpid(), memory_seq.fetch_add(1));
    if (!uri_params.empty()) o.uri += "&" + uri_params;
    return o;
  }
  std::string p(path);
  if (p.starts_with("file:")) {
    o.uri = p;
  } else {
    o.uri = "file:" + internal::PercentEncode(p);
  }
  if (!uri_params.empty()) o.uri += "?" + uri_params;
  return o;
}

// SQLite's own mutexes are plain pthread ones. With shared cache every step
// of every connection enters the one cache mutex for a few microseconds, so
// with more busy threads than cores a waiter that sleeps costs a wake-up and
// a run-queue wait on each hand-over, and waiters that all spin take the
// cores the holder needs (a preempted holder stalls everyone). So the
// non-recursive ones are SpinParkMutex: two waiters spin, the rest sleep.
// Recursive ones stay pthread mutexes: they are rare and taken once per call.
struct SqliteMutex {
  SqliteMutex(int kind, int spins) : id(kind), fast(spins) {
    if (id != SQLITE_MUTEX_RECURSIVE) return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&recursive, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SqliteMutex() {
    if (id == SQLITE_MUTEX_RECURSIVE) pthread_mutex_destroy(&recursive);
  }
  void lock() { id == SQLITE_MUTEX_RECURSIVE ? (void)pthread_mutex_lock(&recursive) : fast.lock(); }
  bool try_lock() { return id == SQLITE_MUTEX_RECURSIVE ? pthread_mutex_trylock(&recursive) == 0 : fast.try_lock(); }
  void unlock() { id == SQLITE_MUTEX_RECURSIVE ? (void)pthread_mutex_unlock(&recursive) : fast.unlock(); }
  const int id;  // SQLITE_MUTEX_FAST, _RECURSIVE or a static one
  lock::SpinParkMutex fast;
  pthread_mutex_t recursive;  // for SQLITE_MUTEX_RECURSIVE only
};

// On one CPU the holder cannot run while a waiter spins: no spinning there.
int g_lock_spins = lock::SpinParkMutex::kDefaultSpins;  // set once, before SQLite first initializes

constexpr int kStaticMutexes = SQLITE_MUTEX_STATIC_VFS3 - SQLITE_MUTEX_STATIC_MAIN + 1;
// Built in place by MutexInit, never destroyed: SQLite may use them until exit.
alignas(SqliteMutex) unsigned char g_static_storage[kStaticMutexes][sizeof(SqliteMutex)];

SqliteMutex* StaticMutex(int id) {
  return std::launder(reinterpret_cast<SqliteMutex*>(g_static_storage[id - SQLITE_MUTEX_STATIC_MAIN]));
}

int MutexInit() {
  // SQLite calls this once per initialization, with no other thread inside.
  static bool built = false;
  if (!built) {
    for (int i = 0; i < kStaticMutexes; ++i) {
      new (g_static_storage[i]) SqliteMutex(SQLITE_MUTEX_STATIC_MAIN + i, g_lock_spins);
    }
    built = true;
  }
  return SQLITE_OK;
}
int MutexEnd() { return SQLITE_OK; }

sqlite3_mutex* MutexAlloc(int id) {
  SqliteMutex* p = nullptr;
  if (id == SQLITE_MUTEX_FAST || id == SQLITE_MUTEX_RECURSIVE) {
    // Not sqlite3_malloc: the library may be initializing, under its main mutex.
    p = new (std::nothrow) SqliteMutex(id, g_lock_spins);
  } else if (id >= SQLITE_MUTEX_STATIC_MAIN && id <= SQLITE_MUTEX_STATIC_VFS3) {
    p = StaticMutex(id);
  }
  return reinterpret_cast<sqlite3_mutex*>(p);
}
void MutexFree(sqlite3_mutex* m) {
  auto* p = reinterpret_cast<SqliteMutex*>(m);
  if (p->id != SQLITE_MUTEX_FAST && p->id != SQLITE_MUTEX_RECURSIVE) return;  // static
  delete p;
}
void MutexEnter(sqlite3_mutex* m) { reinterpret_cast<SqliteMutex*>(m)->lock(); }
int MutexTry(sqlite3_mutex* m) { return reinterpret_cast<SqliteMutex*>(m)->try_lock() ? SQLITE_OK : SQLITE_BUSY; }
void MutexLeave(sqlite3_mutex* m) { reinterpret_cast<SqliteMutex*>(m)->unlock(); }

// Process-wide library settings, made once before SQLite first initializes.
// Also off: the heap statistics, which put every allocation of every
// connection behind one more global mutex (nothing here reads them). If the
// library was already initialized by someone else, its settings stand.
void ConfigureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_lock_spins = platform::cpus::Usable() > 1 ? lock::SpinParkMutex::kDefaultSpins : 0;
    static const sqlite3_mutex_methods methods = {MutexInit, MutexEnd,   MutexAlloc, MutexFree, MutexEnter,
                                                  MutexTry,  MutexLeave, nullptr,    nullptr};
    sqlite3_config(SQLITE_CONFIG_MUTEX, &methods);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

Error SqliteError(sqlite3* db, int rc) {
  int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const char* msg = nullptr;
  if (db != nullptr && (ext & 0xff) == (rc & 0xff)) {
    msg = sqlite3_errmsg(db);
  } else {
    // The handle no longer holds this failure (sqlite3_unlock_notify, for
    // one, clears it): the code's own text, not "not an error".
    ext = rc;
  }
  return DriverError(kDriver, ext, "", msg != nullptr ? msg : sqlite3_errstr(rc));
}

// LOWER(x) by the Unicode simple case mapping; NULL stays NULL.
void UnicodeLower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (text == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  std::string lower = platform::encoding::ToLower(std::string_view(text, sqlite3_value_bytes(argv[0])));
  sqlite3_result_text64(ctx, lower.data(), lower.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Wakes a thread waiting in WaitForUnlock.
struct UnlockWait {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

void UnlockNotified(void** args, int n) {
  for (int i = 0; i < n; ++i) {
    auto* w = static_cast<UnlockWait*>(args[i]);
    std::lock_guard lock(w->mu);
    w->fired = true;
    w->cv.notify_all();
  }
}

// Waits until the connection holding the shared-cache lock that blocked `db`
// ends its transaction, or `deadline`. False at the deadline.
bool WaitForUnlock(sqlite3* db, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return false;
  UnlockWait w;
  int rc = sqlite3_unlock_notify(db, UnlockNotified, &w);
  if (rc != SQLITE_OK) {
    // Waiting would deadlock; back off briefly and let the caller retry.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Clock::now() < deadline;
  }
  std::unique_lock lock(w.mu);
  if (w.cv.wait_until(lock, deadline, [&] { return w.fired; })) return true;
  lock.unlock();
  // Cancelled under SQLite's own mutex, so the callback cannot run after this.
  sqlite3_unlock_notify(db, nullptr, nullptr);
  return w.fired || Clock::now() < deadline;
}

// Interrupts the connection when the caller's context ends. The target
// outlives the connection's handle, since a callback may run late.
struct InterruptTarget {
  std::mutex mu;
  sqlite3* db = nullptr;  // guarded by mu; cleared before close
};

// Keeps the database file's shared lock while the pool is busy.
//
// With a shared cache the connections share one pager, and that pager lets
// the file's lock go whenever no connection is inside a statement. Every
// statement that then starts takes the lock again, under the cache's mutex:
// three fcntl calls, the journal's and the WAL's existence checked, the
// file's change counter read, and the lock given back at its end. Requests
// made of many short statements pay that on most of them. So while
// statements keep starting, a connection of our own holds a read
// transaction open (it reads no table, so it blocks no writer of ours), and
// the statements find the lock held.
//
// What it holds, it gives back: when no statement has started for kIdle;
// after kMaxHold at the latest, and then the pool goes without it for kIdle,
// long enough for the lock to be let go (a writer in another process waits
// for that, so it waits about kMaxHold longer at most); and at once when a
// connection of the pool is blocked (a schema change waits for every open
// transaction). Nothing is held in WAL mode, where a held transaction would
// hold an old snapshot. Safe to use from any thread.
class LockKeeper {
 public:
  // Takes `db`, a connection of its own; null (and `db` closed) for a
  // database in memory or when its statements cannot be prepared.
  static std::shared_ptr<LockKeeper> Start(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') {  // in memory: no file, no lock
      sqlite3_close_v2(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, 0);  // never waits: it is only worth it when the lock is free
    // Prepared once: while a schema change is open, nothing can be
    // prepared, and the transaction that change waits for must still end.
    static constexpr const char* kTexts[kCount] = {"BEGIN", "PRAGMA journal_mode", "PRAGMA schema_version", "COMMIT",
                                                   "ROLLBACK"};
    std::array<sqlite3_stmt*, kCount> st{};
    for (int i = 0; i < kCount; ++i) {
      if (sqlite3_prepare_v3(db, kTexts[i], -1, SQLITE_PREPARE_PERSISTENT, &st[i], nullptr) != SQLITE_OK) {
        for (auto* s : st) sqlite3_finalize(s);
        sqlite3_close_v2(db);
        return nullptr;
      }
    }
    return std::shared_ptr<LockKeeper>(new LockKeeper(db, st));
  }
  ~LockKeeper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    for (auto* s : st_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);  // ends what is still open
  }
  LockKeeper(const LockKeeper&) = delete;
  LockKeeper& operator=(const LockKeeper&) = delete;

  // A statement of the pool starts.
  void Touch() noexcept {
    if (off_.load(std::memory_order_relaxed)) return;
    if (!touched_.load(std::memory_order_relaxed)) touched_.store(true, std::memory_order_relaxed);
    if (held_.load(std::memory_order_relaxed) || asked_.load(std::memory_order_relaxed)) return;
    if (asked_.exchange(true)) return;
    std::lock_guard lock(mu_);  // the loop sees the flag before it sleeps, or is woken
    cv_.notify_one();
  }

  // A connection of the pool waits for another's transaction to end.
  void Yield() {
    {
      std::lock_guard lock(mu_);
      yield_ = true;
    }
    cv_.notify_one();
  }

  // The name of its thread, for whoever watches the process's statements.
  static constexpr const char* kThreadName = "sqlite-keeper";
  static constexpr auto kIdle = std::chrono::milliseconds(5);
  static constexpr auto kMaxHold = std::chrono::milliseconds(50);

 private:
  enum { kBegin, kJournalMode, kRead, kCommit, kRollback, kCount };
  LockKeeper(sqlite3* db, const std::array<sqlite3_stmt*, kCount>& st) : db_(db), st_(st), thread_([this] { Loop(); }) {}

  // Runs statement `i` to its end; true when it ended well. `wal` is set
  // when it answered "wal".
  bool Step(int i, bool* wal = nullptr) {
    sqlite3_stmt* s = st_[i];
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (wal != nullptr) {
        const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        *wal = v != nullptr && sqlite3_stricmp(v, "wal") == 0;
      }
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }
  // Ends the transaction; false when it is still open.
  bool End() {
    if (sqlite3_get_autocommit(db_) == 0 && !Step(kCommit)) Step(kRollback);
    return sqlite3_get_autocommit(db_) != 0;
  }
  // Begins the read transaction; false (and nothing held) when the lock is
  // not to be had now or the database is in WAL mode.
  bool Hold() {
    if (!Step(kBegin)) return false;
    bool wal = false;
    bool ok = Step(kJournalMode, &wal) && !wal && Step(kRead);
    if (wal) off_.store(true, std::memory_order_relaxed);
    if (!ok) End();
    return ok;
  }

  void Loop() {
    pthread_setname_np(pthread_self(), kThreadName);
    std::unique_lock lock(mu_);
    Clock::time_point resume;  // no hold before this
    while (!stop_) {
      cv_.wait(lock, [&] { return stop_ || yield_ || asked_.load(); });
      if (stop_ || off_.load(std::memory_order_relaxed)) break;
      if (yield_) {
        yield_ = false;
        resume = Clock::now() + kMaxHold;  // the blocked one goes first
      }
      if (Clock::now() < resume) {
        // Statements that start meanwhile leave their ask, and the hold
        // follows at once.
        cv_.wait_until(lock, resume, [&] { return stop_; });
        continue;
      }
      lock.unlock();
      bool ok = End() && Hold();  // a transaction left open by a failed end is ended first
      lock.lock();
      asked_.store(false);
      if (!ok) {
        resume = Clock::now() + kIdle;  // a writer of another process, or a schema change
        continue;
      }
      if (!HoldWhileBusy(lock)) resume = Clock::now() + kIdle;
    }
  }

  // Holds until the statements stop, kMaxHold passes or a connection is
  // blocked, then ends the transaction. True when the statements stopped;
  // otherwise the caller lets the pool go without it for a moment, so that
  // the lock is let go at least once (another program's writer waits for
  // that).
  bool HoldWhileBusy(std::unique_lock<std::mutex>& lock) {
    const auto since = Clock::now();
    touched_.store(false, std::memory_order_relaxed);
    held_.store(true, std::memory_order_relaxed);
    bool idle = false;
    while (!stop_ && !yield_ && Clock::now() - since < kMaxHold) {
      cv_.wait_for(lock, kIdle, [&] { return stop_ || yield_; });
      if (!touched_.exchange(false, std::memory_order_relaxed)) {
        idle = true;
        break;
      }
    }
    held_.store(false, std::memory_order_relaxed);
    asked_.store(false);  // an ask that saw it held is no reason to hold again
    lock.unlock();
    End();
    lock.lock();
    return idle;
  }

  sqlite3* const db_;
  const std::array<sqlite3_stmt*, kCount> st_;
  std::atomic<bool> touched_{false};  // a statement started since the loop last looked
  std::atomic<bool> held_{false};
  std::atomic<bool> asked_{false};  // a statement found nothing held
  std::atomic<bool> off_{false};    // WAL mode: never holds
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;   // guarded by mu_
  bool yield_ = false;  // guarded by mu_
  std::thread thread_;  // last: runs Loop over the members above
};

class Conn;

class Stmt final : public driver::Stmt {
 public:
  Stmt(Conn* conn, std::vector<sqlite3_stmt*> stmts) : conn_(conn), stmts_(std::move(stmts)) {
    for (auto* s : stmts_) {
      params_.push_back(static_cast<std::size_t>(sqlite3_bind_parameter_count(s)));
      wanted_ += params_.back();
    }
  }
  ~Stmt() override {
    for (auto* s : stmts_) sqlite3_finalize(s);
  }
  Result<Rows> Query(const Context& ctx, std::span<const Value> args) override;
  Result<std::int64_t> Exec(const Context& ctx, std::span<const Value> args) override;
  Status QueryInto(const Context& ctx, std::span<const Value> args, RowSink& sink) override;

 private:
  // Runs every statement of the text; for the last one's rows, when
  // `want_rows`, calls start(st, cols) before the first (again when the
  // statement starts over) and row(st, cols) on each.
  template <class Start, class OnRow>
  Status Run(const Context& ctx, std::span<const Value> args, bool want_rows, std::int64_t* changes, Start start,
             OnRow row);
  // The last statement's column names, read once.
  const std::shared_ptr<const std::vector<std::string>>& Names(sqlite3_stmt* st, int cols);
  Conn* conn_;
  std::vector<sqlite3_stmt*> stmts_;
  std::vector<std::size_t> params_;  // parameters of each statement
  std::size_t wanted_ = 0;           // of all of them
  std::shared_ptr<const std::vector<std::string>> names_;  // of the last statement, read once
  std::size_t last_rows_ = 0;
  std::vector<CellView> cells_;  // QueryInto's row, reused
};

class Conn final : public driver::Conn {
 public:
  Conn(sqlite3* db, const Options& o, std::shared_ptr<LockKeeper> keeper)
      : db_(db), opts_(o), target_(std::make_shared<InterruptTarget>()), keeper_(std::move(keeper)) {
    target_->db = db;
  }
  ~Conn() override {
    {
      std::lock_guard lock(target_->mu);
      target_->db = nullptr;
    }
    for (auto& s : simple_) s.reset();  // statements before their connection
    sqlite3_close_v2(db_);
  }

  sqlite3* db() const { return db_; }

  // A statement starts.
  void Starting() const {
    if (keeper_) keeper_->Touch();
  }
  // A statement or a prepare waits for another connection's transaction.
  void Blocked() const {
    if (keeper_) keeper_->Yield();
  }

  Clock::time_point LockDeadline(const Context& ctx) const {
    auto d = Clock::now() + std::chrono::milliseconds(opts_.busy_timeout_ms);
    if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
    return d;
  }

  ContextCallback WatchContext(const Context& ctx) {
    if (!ctx.CanEnd()) return {};  // nothing to watch: no callback built per statement
    std::weak_ptr<InterruptTarget> weak = target_;
    return ctx.OnDone([weak] {
      if (auto t = weak.lock()) {
        std::lock_guard lock(t->mu);
        if (t->db != nullptr) sqlite3_interrupt(t->db);
      }
    });
  }

  Result<std::unique_ptr<driver::Stmt>> Prepare(const Context& ctx, std::string_view text) override {
    std::vector<sqlite3_stmt*> stmts;
    auto cleanup = [&] {
      for (auto* s : stmts) sqlite3_finalize(s);
    };
    const char* p = text.data();
    const char* end = text.data() + text.size();
    std::optional<Clock::time_point> deadline;
    while (p < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v3(db_, p, static_cast<int>(end - p), SQLITE_PREPARE_PERSISTENT, &st, &tail);
      if ((rc & 0xff) == SQLITE_LOCKED) {
        if (!deadline) deadline = LockDeadline(ctx);
        Blocked();
        if (WaitForUnlock(db_, *deadline)) continue;
      }
      if (rc != SQLITE_OK) {
        Error err = SqliteError(db_, rc);
        cleanup();
        return Fail(err);
      }
      if (st != nullptr) stmts.push_back(st);
      p = tail;
    }
    if (stmts.empty()) {
      return Fail(DriverError(kDriver, SQLITE_MISUSE, "", "empty statement"));
    }
    return std::unique_ptr<driver::Stmt>(new Stmt(this, std::move(stmts)));
  }

  // The transaction statements, each prepared on first use and kept: every
  // transaction runs two of them.
  enum Simple { kBegin, kCommit, kRollback, kSimpleCount };

  Status RunSimple(const Context& ctx, Simple which) {
    auto& st = simple_[which];
    if (!st) {
      static constexpr std::string_view kTexts[] = {"", "COMMIT", "ROLLBACK"};
      auto prepared = Prepare(ctx, which == kBegin ? std::string_view(opts_.begin) : kTexts[which]);
      if (!prepared) return Fail(prepared.error());
      st = std::move(*prepared);
    }
    auto r = st->Exec(ctx, {});
    if (!r) return Fail(r.error());
    return Ok();
  }

  Status Begin(const Context& ctx) override { return RunSimple(ctx, kBegin); }
  Status Commit(const Context& ctx) override { return RunSimple(ctx, kCommit); }
  Status Rollback(const Context& ctx) override {
    if (sqlite3_get_autocommit(db_) != 0) return Ok();  // nothing open (already rolled back)
    return RunSimple(ctx, kRollback);
  }
  Status Ping(const Context& ctx) override {
    if (auto err = ContextError(ctx)) return Fail(*err);
    return Ok();
  }
  bool Broken() const override { return false; }

 private:
  sqlite3* db_;
  Options opts_;
  std::shared_ptr<InterruptTarget> target_;
  std::shared_ptr<LockKeeper> keeper_;  // null without a shared cache on a file
  std::unique_ptr<driver::Stmt> simple_[kSimpleCount];
};

Status Bind(sqlite3* db, sqlite3_stmt* st, std::span<const Value> args) {
  static const char kEmpty[1] = {0};
  for (std::size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    const Value& v = args[i];
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::kNull:
        rc = sqlite3_bind_null(st, idx);
        break;
      case Value::Type::kInt:
        rc = sqlite3_bind_int64(st, idx, v.int_value());
        break;
      case Value::Type::kDouble:
        rc = sqlite3_bind_double(st, idx, v.double_value());
        break;
      case Value::Type::kText:
        rc = sqlite3_bind_text64(st, idx, v.text().empty() ? kEmpty : v.text().data(), v.text().size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
        break;
      case Value::Type::kBytes:
        // A null pointer would bind NULL, not an empty blob.
        rc = sqlite3_bind_blob64(st, idx, v.bytes().empty() ? kEmpty : v.bytes().data(), v.bytes().size(), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) return Fail(SqliteError(db, rc));
  }
  return Ok();
}

// A blob cell, told apart from a text one.
struct BlobView {
  std::string_view data;
};

// Hands column `i` of the current row to `take` as long long, double,
// std::string_view (text), BlobView or nullptr. The cell is read through its
// value object: one look-up of the column instead of one per call. That
// object is "unprotected" (read without the connection's mutex), which is
// sound here: a connection and its statements serve one thread at a time and
// are opened without SQLite's own mutex.
template <class Take>
void ReadColumn(sqlite3_stmt* st, int i, Take&& take) {
  sqlite3_value* v = sqlite3_column_value(st, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      take(static_cast<long long>(sqlite3_value_int64(v)));
      return;
    case SQLITE_FLOAT:
      take(sqlite3_value_double(v));
      return;
    case SQLITE_TEXT: {
      // The text first: asking for the length first could convert twice.
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      take(std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))));
      return;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      int n = sqlite3_value_bytes(v);
      take(BlobView{p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(n))});
      return;
    }
    default:
      take(nullptr);
      return;
  }
}

// Appends column `i` of the current row to `rows`, built in place.
void AppendColumn(Rows& rows, sqlite3_stmt* st, int i) {
  ReadColumn(st, i, [&](auto cell) {
    if constexpr (std::is_same_v<decltype(cell), BlobView>) {
      rows.Append(sql::Bytes{std::string(cell.data)});
    } else {
      rows.Append(cell);
    }
  });
}

// Cell `i` of the current row into `c`; only the fields of the cell's type
// are written.
void ReadCell(sqlite3_stmt* st, int i, CellView& c) {
  ReadColumn(st, i, [&](auto cell) {
    using T = decltype(cell);
    if constexpr (std::is_same_v<T, long long>) {
      c.type = Value::Type::kInt;
      c.int_value = cell;
    } else if constexpr (std::is_same_v<T, double>) {
      c.type = Value::Type::kDouble;
      c.double_value = cell;
    } else if constexpr (std::is_same_v<T, std::string_view>) {
      c.type = Value::Type::kText;
      c.data = cell;
    } else if constexpr (std::is_same_v<T, BlobView>) {
      c.type = Value::Type::kBytes;
      c.data = cell.data;
    } else {
      c.type = Value::Type::kNull;
    }
  });
}

const std::shared_ptr<const std::vector<std::string>>& Stmt::Names(sqlite3_stmt* st, int cols) {
  if (!names_) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(cols));
    for (int i = 0; i < cols; ++i) names.emplace_back(sqlite3_column_name(st, i));
    names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
  }
  return names_;
}

template <class Start, class OnRow>
Status Stmt::Run(const Context& ctx, std::span<const Value> args, bool want_rows, std::int64_t* changes, Start start,
                 OnRow row) {
  if (auto err = ContextError(ctx)) return Fail(*err);
  if (wanted_ != args.size()) {
    return Fail(Error(fmt::format("sqlite3: expected {} arguments, got {}", wanted_, args.size()), ErrorKind::kInvalidArgument));
  }
  sqlite3* db = conn_->db();
  ContextCallback watch = conn_->WatchContext(ctx);
  conn_->Starting();
  std::int64_t total = 0;
  std::optional<Clock::time_point> deadline;
  std::size_t used = 0;
  for (std::size_t k = 0; k < stmts_.size(); ++k) {
    sqlite3_stmt* st = stmts_[k];
    std::size_t n = params_[k];
    // Bindings stay until the next run, which binds every parameter again
    // before its first step, so they need no clearing.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() { sqlite3_reset(s); }
    } reset{st};
    if (auto b = Bind(db, st, args.subspan(used, n)); !b) return Fail(b.error());
    used += n;
    const bool rows_wanted = want_rows && k + 1 == stmts_.size();
    int cols = sqlite3_column_count(st);
    if (rows_wanted) start(st, cols);
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        if (rows_wanted) row(st, cols);
        continue;
      }
      if (rc == SQLITE_DONE) break;
      if ((rc & 0xff) == SQLITE_LOCKED) {
        // Shared cache: wait for the holder's transaction to end, then start
        // the statement over.
        if (!deadline) deadline = conn_->LockDeadline(ctx);
        conn_->Blocked();
        if (WaitForUnlock(db, *deadline)) {
          sqlite3_reset(st);
          if (rows_wanted) start(st, cols);
          continue;
        }
      }
      if (rc == SQLITE_INTERRUPT) {
        if (auto err = ContextError(ctx)) return Fail(*err);
      }
      return Fail(SqliteError(db, rc));
    }
    total = sqlite3_changes64(db);
  }
  if (changes != nullptr) *changes = total;
  return Ok();
}

Result<Rows> Stmt::Query(const Context& ctx, std::span<const Value> args) {
  Rows rows;
  auto st = Run(
      ctx, args, true, nullptr,
      [&](sqlite3_stmt* s, int cols) {
        rows = Rows(Names(s, cols));
        rows.Reserve(last_rows_);  // the size of its last result is a good guess
      },
      [&](sqlite3_stmt* s, int cols) {
        for (int i = 0; i < cols; ++i) AppendColumn(rows, s, i);
      });
  if (!st) return Fail(st.error());
  last_rows_ = std::min<std::size_t>(rows.size(), 4096);
  return rows;
}

Status Stmt::QueryInto(const Context& ctx, std::span<const Value> args, RowSink& sink) {
  auto& cells = cells_;
  std::size_t rows = 0;
  auto st = Run(
      ctx, args, true, nullptr,
      [&](sqlite3_stmt* s, int cols) {
        cells.resize(static_cast<std::size_t>(cols));
        rows = 0;
        sink.Start(Names(s, cols));
        sink.Expect(last_rows_);  // the size of its last result is a good guess
      },
      [&](sqlite3_stmt* s, int cols) {
        for (int i = 0; i < cols; ++i) ReadCell(s, i, cells[static_cast<std::size_t>(i)]);
        ++rows;
        sink.Row(cells);
      });
  if (st) last_rows_ = std::min<std::size_t>(rows, 4096);
  return st;
}

Result<std::int64_t> Stmt::Exec(const Context& ctx, std::span<const Value> args) {
  std::int64_t changes = 0;
  auto none = [](sqlite3_stmt*, int) {};
  auto r = Run(ctx, args, false, &changes, none, none);
  if (!r) return Fail(r.error());
  return changes;
}

class SqliteConnector final : public driver::Connector {
 public:
  explicit SqliteConnector(Options o) : opts_(std::move(o)) {}
  ~SqliteConnector() override {
    if (pinned_ != nullptr) sqlite3_close_v2(pinned_);
  }

  Result<std::unique_ptr<driver::Conn>> Connect(const Context& ctx) override {
    if (auto err = ContextError(ctx)) return Fail(*err);
    if (opts_.shared_memory) {
      std::lock_guard lock(mu_);
      if (pinned_ == nullptr) {
        auto db = OpenRaw();
        if (!db) return Fail(db.error());
        pinned_ = *db;
      }
    }
    auto db = OpenRaw();
    if (!db) return Fail(db.error());
    auto conn = std::make_unique<Conn>(*db, opts_, Keeper());
    // Set through the API: a PRAGMA would be parsed and compiled under the
    // shared cache's mutex on every connection the pool opens.
    if (opts_.foreign_keys) {
      int on = -1;
      int rc = sqlite3_db_config(conn->db(), SQLITE_DBCONFIG_ENABLE_FKEY, *opts_.foreign_keys ? 1 : 0, &on);
      if (rc != SQLITE_OK) return Fail(SqliteError(conn->db(), rc));
    }
    std::vector<std::string> pragmas = {"PRAGMA case_sensitive_like = ON"};
    if (!opts_.journal_mode.empty()) pragmas.push_back("PRAGMA journal_mode = " + opts_.journal_mode);
    if (!opts_.synchronous.empty()) pragmas.push_back("PRAGMA synchronous = " + opts_.synchronous);
    for (const auto& p : pragmas) {
      auto st = conn->Prepare(ctx, p);
      if (!st) return Fail(st.error());
      auto r = (*st)->Query(ctx, {});
      if (!r) return Fail(r.error());
    }
    return std::unique_ptr<driver::Conn>(std::move(conn));
  }

 private:
  Result<sqlite3*> OpenRaw() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(opts_.uri.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Error err = SqliteError(db, rc);
      sqlite3_close_v2(db);
      return Fail(err);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, opts_.busy_timeout_ms);
    rc = sqlite3_create_function_v2(db, "lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    UnicodeLower, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Error err = SqliteError(db, rc);
      sqlite3_close_v2(db);
      return Fail(err);
    }
    return db;
  }

  // The file's lock keeper, started with the first connection; none for a
  // private cache, a database in memory, or when its connection cannot be
  // opened (the pool then works without it).
  std::shared_ptr<LockKeeper> Keeper() {
    if (!opts_.shared_cache) return nullptr;
    std::lock_guard lock(mu_);
    if (!keeper_tried_) {
      keeper_tried_ = true;
      if (auto db = OpenRaw()) keeper_ = LockKeeper::Start(*db);
    }
    return keeper_;
  }

  Options opts_;
  std::mutex mu_;
  sqlite3* pinned_ = nullptr;  // guarded by mu_
  bool keeper_tried_ = false;  // guarded by mu_
  std::shared_ptr<LockKeeper> keeper_;  // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<driver::Connector>> NewSqliteConnector(std::string_view dsn) {
  ConfigureLibrary();
  auto o = ParseDsn(dsn);
  if (!o) return Fail(o.error());
  return std::unique_ptr<driver::Connector>(new SqliteConnector(std::move(*o)));
}

}  // namespace zv::platform::sql::driver
