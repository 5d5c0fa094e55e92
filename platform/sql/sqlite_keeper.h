// Private to the sql library: the read transaction the SQLite driver keeps
// open on a shared-cache database file while its pool is busy.
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zv::platform::sql::driver {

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
// hold an old snapshot. Safe to use from any thread; its own thread runs
// until it is destroyed.
class ReadLockKeeper {
 public:
  // Takes `db`, a connection of its own; null (and `db` closed) for a
  // database in memory or when its statements cannot be prepared.
  static std::shared_ptr<ReadLockKeeper> Start(sqlite3* db);
  // Stops and joins its thread, then closes its connection (ending what it
  // still holds).
  ~ReadLockKeeper();
  ReadLockKeeper(const ReadLockKeeper&) = delete;
  ReadLockKeeper& operator=(const ReadLockKeeper&) = delete;

  // A statement of the pool starts. Inline: every statement calls it, and
  // it mostly reads two flags.
  void Touch() noexcept {
    if (off_.load(std::memory_order_relaxed)) return;
    if (!touched_.load(std::memory_order_relaxed)) touched_.store(true, std::memory_order_relaxed);
    if (held_.load(std::memory_order_relaxed) || asked_.load(std::memory_order_relaxed)) return;
    if (asked_.exchange(true)) return;
    std::lock_guard lock(mu_);  // the loop sees the flag before it sleeps, or is woken
    cv_.notify_one();
  }

  // A connection of the pool waits for another's transaction to end: what
  // is held is given back at once, and nothing for kMaxHold.
  void Yield();

  // The name of its thread, for whoever watches the process's statements.
  static constexpr const char* kThreadName = "sqlite-keeper";
  static constexpr auto kIdle = std::chrono::milliseconds(5);
  static constexpr auto kMaxHold = std::chrono::milliseconds(50);

 private:
  using Clock = std::chrono::steady_clock;
  enum { kBegin, kJournalMode, kRead, kCommit, kRollback, kCount };
  ReadLockKeeper(sqlite3* db, const std::array<sqlite3_stmt*, kCount>& st);

  // Runs statement `i` to its end; true when it ended well. `wal` is set
  // when it answered "wal".
  bool Step(int i, bool* wal = nullptr);
  // Ends the transaction; false when it is still open.
  bool End();
  // Begins the read transaction; false (and nothing held) when the lock is
  // not to be had now or the database is in WAL mode.
  bool Hold();
  void Loop();
  // Holds until the statements stop, kMaxHold passes or a connection is
  // blocked, then ends the transaction. True when the statements stopped;
  // otherwise the caller lets the pool go without it for a moment, so that
  // the lock is let go at least once (another program's writer waits for
  // that).
  bool HoldWhileBusy(std::unique_lock<std::mutex>& lock);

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

}  // namespace zv::platform::sql::driver
