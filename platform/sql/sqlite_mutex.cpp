// SQLite's mutexes, replaced before the library first initializes.
#include "platform/sql/sqlite_mutex.h"

#include <sqlite3.h>
#include <pthread.h>

#include <mutex>
#include <new>

#include "platform/cpus/cpus.h"
#include "platform/lock/spin_park_mutex.h"

namespace zv::platform::sql::driver {
namespace {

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

}  // namespace

// Process-wide library settings, made once before SQLite first initializes.
// Also off: the heap statistics, which put every allocation of every
// connection behind one more global mutex (nothing here reads them). If the
// library was already initialized by someone else, its settings stand.
void ConfigureSqliteLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_lock_spins = platform::cpus::Usable() > 1 ? lock::SpinParkMutex::kDefaultSpins : 0;
    static const sqlite3_mutex_methods methods = {MutexInit, MutexEnd,   MutexAlloc, MutexFree, MutexEnter,
                                                  MutexTry,  MutexLeave, nullptr,    nullptr};
    sqlite3_config(SQLITE_CONFIG_MUTEX, &methods);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

}  // namespace zv::platform::sql::driver
