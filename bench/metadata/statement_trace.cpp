// A preloaded library that writes every statement the metadata program sends
// to libsqlite3 (but for the driver's lock keeper's) or libpq, with its bound
// values, as one JSON line each into the file named by ZV_STATEMENT_TRACE. It
// starts off; SIGUSR2 turns it on and off, so that a bench records exactly
// the statements of the requests it makes in between. Not linked into any
// program: run.sh preloads it.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

std::atomic<bool> on{false};
int out_fd = -1;
std::mutex mu;

// Bound values of SQLite statements since their last step, and whether the
// next step starts a new execution.
struct SqliteState {
  std::vector<json> args;
  bool armed = true;
};
std::unordered_map<sqlite3_stmt*, SqliteState> sqlite_states;
// Prepared PostgreSQL statement texts by connection and name.
std::map<std::pair<const PGconn*, std::string>, std::string> pg_texts;

void Toggle(int) { on.store(!on.load()); }

__attribute__((constructor)) void Init() {
  const char* path = std::getenv("ZV_STATEMENT_TRACE");
  if (path == nullptr || *path == '\0') return;
  out_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct sigaction sa {};
  sa.sa_handler = Toggle;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, nullptr);
}

bool Tracing() { return out_fd >= 0 && on.load(std::memory_order_relaxed); }

void Write(const char* db, const std::string& text, const std::vector<json>& args) {
  json line = {{"db", db}, {"tid", static_cast<std::int64_t>(::gettid())}, {"text", text}, {"args", args}};
  std::string s = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  (void)!::write(out_fd, s.data(), s.size());
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// `make` builds the value only while tracing: the measured runs, with the
// trace off, pay for no copy.
template <typename Make>
void SetArg(sqlite3_stmt* st, int idx, Make make) {
  if (!Tracing() || idx < 1) return;
  json v = make();
  std::lock_guard lock(mu);
  auto& s = sqlite_states[st];
  if (s.args.size() < static_cast<std::size_t>(idx)) s.args.resize(idx);
  s.args[idx - 1] = std::move(v);
  s.armed = true;
}

// The SQLite driver's lock keeper runs statements of its own on a thread of
// its own, whatever the requests do; they are no request's.
bool OnLockKeeper() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::strcmp(name, "sqlite-keeper") == 0;
}

std::string Hex(const void* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

}  // namespace

extern "C" {

int sqlite3_bind_null(sqlite3_stmt* st, int i) {
  static auto next = Next<int (*)(sqlite3_stmt*, int)>("sqlite3_bind_null");
  SetArg(st, i, [] { return json(nullptr); });
  return next(st, i);
}
int sqlite3_bind_int64(sqlite3_stmt* st, int i, sqlite3_int64 v) {
  static auto next = Next<int (*)(sqlite3_stmt*, int, sqlite3_int64)>("sqlite3_bind_int64");
  SetArg(st, i, [&] { return json{{"i", v}}; });
  return next(st, i, v);
}
int sqlite3_bind_double(sqlite3_stmt* st, int i, double v) {
  static auto next = Next<int (*)(sqlite3_stmt*, int, double)>("sqlite3_bind_double");
  SetArg(st, i, [&] { return json{{"d", v}}; });
  return next(st, i, v);
}
int sqlite3_bind_text64(sqlite3_stmt* st, int i, const char* v, sqlite3_uint64 n, void (*d)(void*), unsigned char e) {
  static auto next =
      Next<int (*)(sqlite3_stmt*, int, const char*, sqlite3_uint64, void (*)(void*), unsigned char)>("sqlite3_bind_text64");
  SetArg(st, i, [&] { return json{{"s", std::string(v, n)}}; });
  return next(st, i, v, n, d, e);
}
int sqlite3_bind_blob64(sqlite3_stmt* st, int i, const void* v, sqlite3_uint64 n, void (*d)(void*)) {
  static auto next = Next<int (*)(sqlite3_stmt*, int, const void*, sqlite3_uint64, void (*)(void*))>("sqlite3_bind_blob64");
  SetArg(st, i, [&] { return json{{"b", Hex(v, n)}}; });
  return next(st, i, v, n, d);
}
int sqlite3_reset(sqlite3_stmt* st) {
  static auto next = Next<int (*)(sqlite3_stmt*)>("sqlite3_reset");
  if (Tracing()) {
    std::lock_guard lock(mu);
    if (auto it = sqlite_states.find(st); it != sqlite_states.end()) it->second.armed = true;
  }
  return next(st);
}
int sqlite3_step(sqlite3_stmt* st) {
  static auto next = Next<int (*)(sqlite3_stmt*)>("sqlite3_step");
  if (Tracing() && !OnLockKeeper()) {
    std::lock_guard lock(mu);
    auto& s = sqlite_states[st];
    if (s.armed) {
      s.args.resize(static_cast<std::size_t>(sqlite3_bind_parameter_count(st)));
      Write("sqlite", sqlite3_sql(st), s.args);
      s.armed = false;
    }
  }
  return next(st);
}

int PQsendPrepare(PGconn* c, const char* name, const char* query, int n, const Oid* types) {
  static auto next = Next<int (*)(PGconn*, const char*, const char*, int, const Oid*)>("PQsendPrepare");
  {
    std::lock_guard lock(mu);
    pg_texts[{c, name}] = query;
  }
  return next(c, name, query, n, types);
}
int PQsendQueryPrepared(PGconn* c, const char* name, int n, const char* const* values, const int* lengths,
                        const int* formats, int result_format) {
  static auto next = Next<int (*)(PGconn*, const char*, int, const char* const*, const int*, const int*, int)>(
      "PQsendQueryPrepared");
  if (Tracing()) {
    std::lock_guard lock(mu);
    std::vector<json> args;
    for (int i = 0; i < n; ++i) {
      if (values[i] == nullptr) args.emplace_back(nullptr);
      else if (formats != nullptr && formats[i] == 1) args.push_back(json{{"b", Hex(values[i], lengths[i])}});
      else args.push_back(json{{"s", values[i]}});
    }
    auto it = pg_texts.find({c, name});
    Write("postgres", it == pg_texts.end() ? std::string() : it->second, args);
  }
  return next(c, name, n, values, lengths, formats, result_format);
}
int PQsendQuery(PGconn* c, const char* query) {
  static auto next = Next<int (*)(PGconn*, const char*)>("PQsendQuery");
  if (Tracing()) {
    std::lock_guard lock(mu);
    Write("postgres", query, {});
  }
  return next(c, query);
}

}  // extern "C"
