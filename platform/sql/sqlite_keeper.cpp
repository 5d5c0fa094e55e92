// The read transaction kept over a busy pool's statements (see
// sqlite_keeper.h for why).
#include "platform/sql/sqlite_keeper.h"

#include <pthread.h>

namespace zv::platform::sql::driver {

std::shared_ptr<ReadLockKeeper> ReadLockKeeper::Start(sqlite3* db) {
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
  return std::shared_ptr<ReadLockKeeper>(new ReadLockKeeper(db, st));
}

ReadLockKeeper::ReadLockKeeper(sqlite3* db, const std::array<sqlite3_stmt*, kCount>& st)
    : db_(db), st_(st), thread_([this] { Loop(); }) {}

ReadLockKeeper::~ReadLockKeeper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
  for (auto* s : st_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);  // ends what is still open
}

void ReadLockKeeper::Yield() {
  {
    std::lock_guard lock(mu_);
    yield_ = true;
  }
  cv_.notify_one();
}

bool ReadLockKeeper::Step(int i, bool* wal) {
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

bool ReadLockKeeper::End() {
  if (sqlite3_get_autocommit(db_) == 0 && !Step(kCommit)) Step(kRollback);
  return sqlite3_get_autocommit(db_) != 0;
}

bool ReadLockKeeper::Hold() {
  if (!Step(kBegin)) return false;
  bool wal = false;
  bool ok = Step(kJournalMode, &wal) && !wal && Step(kRead);
  if (wal) off_.store(true, std::memory_order_relaxed);
  if (!ok) End();
  return ok;
}

void ReadLockKeeper::Loop() {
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

bool ReadLockKeeper::HoldWhileBusy(std::unique_lock<std::mutex>& lock) {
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

}  // namespace zv::platform::sql::driver
