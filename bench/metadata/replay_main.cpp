// The raw side of the REST bench: the statements that one read and one
// create of the metadata program execute (recorded from its statement
// trace), run through libsqlite3 or libpq by the same number of clients, each
// on a connection of its own with its statements prepared once. Prints the
// rate, the p99 latency and the statements per request.
//
//   zv_bench_metadata_replay postgres
//       starts a private PostgreSQL server (testing/dbserver) with a fresh
//       database, prints "port user password database" and keeps it up until
//       standard input closes.
//   zv_bench_metadata_replay replay --engine sqlite|postgres --dsn DSN
//       --script FILE --clients N --seconds S [--marker TEXT]
//       runs the statements of FILE (JSON lines: "text", "args") in a loop.
//       With a marker each run gets fresh ids, as a create would: MARKER in
//       text values becomes a text of its own, and the ids the script mints
//       (the first value of an INSERT whose columns begin with "id") become
//       numbers of its own wherever they appear.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/sql/db.h"
#include "testing/dbserver/dbserver.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Arg {
  enum class Kind { kNull, kInt, kDouble, kText, kBytes } kind = Kind::kNull;
  long long i = 0;
  double d = 0;
  std::string s;  // text, or the bytes
};

struct Statement {
  std::string text;
  std::vector<Arg> args;
};

// What one run of a create script puts in place of the recorded values.
struct Fresh {
  std::string marker, text;
  std::map<long long, long long> ids;
  long long Id(long long v) const {
    auto it = ids.find(v);
    return it == ids.end() ? v : it->second;
  }
};

// The ids that the script's INSERTs mint, in order.
std::vector<long long> MintedIds(const std::vector<Statement>& script) {
  std::vector<long long> out;
  for (const auto& st : script) {
    if (!st.text.starts_with("INSERT INTO") || st.args.empty() || st.args[0].kind != Arg::Kind::kInt) continue;
    auto open = st.text.find('(');
    if (open == std::string::npos || st.text.compare(open, 4, "(id,") != 0) continue;
    out.push_back(st.args[0].i);
  }
  return out;
}

std::string Unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<Statement> LoadScript(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Statement> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line);
    Statement st{j.at("text").get<std::string>(), {}};
    for (const auto& a : j.at("args")) {
      Arg arg;
      if (a.is_null()) arg.kind = Arg::Kind::kNull;
      else if (a.contains("i")) arg = {Arg::Kind::kInt, a["i"].get<long long>(), 0, {}};
      else if (a.contains("d")) arg = {Arg::Kind::kDouble, 0, a["d"].get<double>(), {}};
      else if (a.contains("s")) arg = {Arg::Kind::kText, 0, 0, a["s"].get<std::string>()};
      else arg = {Arg::Kind::kBytes, 0, 0, Unhex(a["b"].get<std::string>())};
      st.args.push_back(std::move(arg));
    }
    // libpq carries numbers as text: a digits-only value is the same on the
    // wire as a number, and may be a minted id.
    if (j.value("db", "") == "postgres") {
      for (auto& arg : st.args) {
        long long v = 0;
        if (arg.kind != Arg::Kind::kText || arg.s.empty() || (arg.s[0] == '0' && arg.s != "0")) continue;
        auto [end, ec] = std::from_chars(arg.s.data(), arg.s.data() + arg.s.size(), v);
        if (ec == std::errc() && end == arg.s.data() + arg.s.size() && v >= 0) arg = {Arg::Kind::kInt, v, 0, {}};
      }
    }
    out.push_back(std::move(st));
  }
  if (out.empty()) throw std::runtime_error(path + " holds no statement");
  return out;
}

// User and system CPU time of the whole process so far, in seconds.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

std::string Replace(std::string s, const std::string& marker, const std::string& fresh) {
  if (marker.empty()) return s;
  for (std::size_t p = s.find(marker); p != std::string::npos; p = s.find(marker, p + fresh.size())) {
    s.replace(p, marker.size(), fresh);
  }
  return s;
}

// One client's connection: runs a whole script, false on any error (after
// rolling back what it began).
class Conn {
 public:
  virtual ~Conn() = default;
  virtual bool Run(const std::vector<Statement>& script, const Fresh& fresh) = 0;
};

class SqliteConn : public Conn {
 public:
  explicit SqliteConn(const std::string& dsn) {
    if (sqlite3_open_v2(dsn.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error(fmt::format("sqlite open {}: {}", dsn, sqlite3_errmsg(db_)));
    }
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  }
  ~SqliteConn() override {
    for (auto& [_, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  bool Run(const std::vector<Statement>& script, const Fresh& fresh) override {
    for (const auto& s : script) {
      if (!Exec(s, fresh)) {
        if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
    }
    return true;
  }

 private:
  bool Exec(const Statement& s, const Fresh& fresh) {
    sqlite3_stmt*& st = stmts_[s.text];
    if (st == nullptr && sqlite3_prepare_v3(db_, s.text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      Report(s.text);
      return false;
    }
    std::vector<std::string> keep;
    keep.reserve(s.args.size());
    for (std::size_t i = 0; i < s.args.size(); ++i) {
      const Arg& a = s.args[i];
      int idx = static_cast<int>(i + 1);
      switch (a.kind) {
        case Arg::Kind::kNull: sqlite3_bind_null(st, idx); break;
        case Arg::Kind::kInt: sqlite3_bind_int64(st, idx, fresh.Id(a.i)); break;
        case Arg::Kind::kDouble: sqlite3_bind_double(st, idx, a.d); break;
        case Arg::Kind::kText:
          keep.push_back(Replace(a.s, fresh.marker, fresh.text));
          sqlite3_bind_text64(st, idx, keep.back().data(), keep.back().size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Arg::Kind::kBytes: sqlite3_bind_blob64(st, idx, a.s.data(), a.s.size(), SQLITE_STATIC); break;
      }
    }
    int rc;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW || ((rc == SQLITE_LOCKED || rc == SQLITE_BUSY) && Clock::now() < deadline)) {
      if (rc != SQLITE_ROW) {
        sqlite3_reset(st);
        std::this_thread::yield();
      }
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) Report(s.text);
    return rc == SQLITE_DONE;
  }
  void Report(const std::string& text) {
    if (reported_++ < 3) std::cerr << "sqlite: " << sqlite3_errmsg(db_) << " in " << text << "\n";
  }

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_;
  int reported_ = 0;
};

class PostgresConn : public Conn {
 public:
  explicit PostgresConn(const std::string& dsn) : c_(PQconnectdb(dsn.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(std::string("postgres connect: ") + PQerrorMessage(c_));
  }
  ~PostgresConn() override { PQfinish(c_); }

  bool Run(const std::vector<Statement>& script, const Fresh& fresh) override {
    for (const auto& s : script) {
      if (!Exec(s, fresh)) {
        if (PQtransactionStatus(c_) != PQTRANS_IDLE) PQclear(PQexec(c_, "ROLLBACK"));
        return false;
      }
    }
    return true;
  }

 private:
  bool Exec(const Statement& s, const Fresh& fresh) {
    PGresult* r;
    if (s.args.empty()) {
      r = PQexec(c_, s.text.c_str());
    } else {
      auto [it, fresh_name] = names_.try_emplace(s.text, fmt::format("r{}", names_.size()));
      if (fresh_name) {
        PGresult* p = PQprepare(c_, it->second.c_str(), s.text.c_str(), 0, nullptr);
        bool ok = PQresultStatus(p) == PGRES_COMMAND_OK;
        PQclear(p);
        if (!ok) return Report(s.text);
      }
      std::vector<std::string> texts(s.args.size());
      std::vector<const char*> values(s.args.size());
      std::vector<int> lengths(s.args.size()), formats(s.args.size());
      for (std::size_t i = 0; i < s.args.size(); ++i) {
        const Arg& a = s.args[i];
        if (a.kind == Arg::Kind::kNull) continue;
        texts[i] = a.kind == Arg::Kind::kText ? Replace(a.s, fresh.marker, fresh.text)
                   : a.kind == Arg::Kind::kInt ? std::to_string(fresh.Id(a.i))
                   : a.kind == Arg::Kind::kDouble ? fmt::format("{}", a.d)
                                                  : a.s;
        values[i] = texts[i].data();
        lengths[i] = static_cast<int>(texts[i].size());
        formats[i] = a.kind == Arg::Kind::kBytes ? 1 : 0;
      }
      r = PQexecPrepared(c_, it->second.c_str(), static_cast<int>(values.size()), values.data(), lengths.data(),
                         formats.data(), 0);
    }
    auto st = PQresultStatus(r);
    PQclear(r);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? true : Report(s.text);
  }
  bool Report(const std::string& text) {
    if (reported_++ < 3) std::cerr << "postgres: " << PQerrorMessage(c_) << " in " << text << "\n";
    return false;
  }

  PGconn* c_;
  std::map<std::string, std::string> names_;
  int reported_ = 0;
};

int ServePostgres() {
  namespace dbs = zv::testing::dbserver;
  auto server = dbs::Server::Get(dbs::Kind::kPostgres);
  if (!server) {
    std::cerr << server.error().Text() << "\n";
    return 1;
  }
  auto db = (*server)->CreateDatabase();
  if (!db) {
    std::cerr << db.error().Text() << "\n";
    return 1;
  }
  std::cout << (*server)->port() << " " << (*server)->user() << " " << (*server)->password() << " " << *db << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

int Replay(const std::map<std::string, std::string>& opt) {
  auto get = [&](const std::string& k, const std::string& def = "") {
    auto it = opt.find(k);
    if (it != opt.end()) return it->second;
    if (def.empty()) throw std::runtime_error("missing --" + k);
    return def;
  };
  const std::string engine = get("engine"), dsn = get("dsn"), marker = opt.contains("marker") ? opt.at("marker") : "";
  const auto script = LoadScript(get("script"));
  const int clients = std::stoi(get("clients", "16"));
  const double seconds = std::stod(get("seconds", "10"));
  if (clients < 1 || clients > 255 || seconds <= 0 || seconds > 600) throw std::runtime_error("clients 1..255, seconds 0..600");

  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < clients; ++i) {
    if (engine == "sqlite") conns.push_back(std::make_unique<SqliteConn>(dsn));
    else if (engine == "postgres") conns.push_back(std::make_unique<PostgresConn>(dsn));
    else throw std::runtime_error("engine sqlite or postgres");
  }
  const std::string run_tag = std::to_string(::getpid());
  // Fresh ids lie above the minted ones' range: 2^62, this process, the
  // client, then the run.
  const std::vector<long long> minted = marker.empty() ? std::vector<long long>{} : MintedIds(script);
  const long long id_base = (1LL << 62) + (static_cast<long long>(::getpid() & 0x3fff) << 40);
  std::vector<std::vector<double>> latencies(clients);
  std::vector<long> errors(clients);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const double cpu_before = CpuSeconds();
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        auto t0 = Clock::now();
        Fresh fresh;
        if (!marker.empty()) {
          fresh.marker = marker;
          fresh.text = fmt::format("{}p{}c{}n{}", marker, run_tag, c, n);
          long long next = id_base + (static_cast<long long>(c) << 32) + n * static_cast<long long>(minted.size() + 1);
          for (long long v : minted) fresh.ids[v] = next++;
        }
        bool ok = conns[c]->Run(script, fresh);
        auto t1 = Clock::now();
        if (ok) latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        else ++errors[c];
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  std::vector<double> all;
  long errs = 0;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    errs += errors[c];
  }
  std::sort(all.begin(), all.end());
  double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
  std::cout << fmt::format("requests {} errors {} rate {:.1f} p99_ms {:.2f} statements_per_request {} cpu_us_per_request {:.0f}\n",
                           all.size(), errs, all.size() / took, p99, script.size(),
                           all.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(all.size()));
  return errs > 0 && all.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "postgres") return ServePostgres();
    if (mode == "replay") {
      std::map<std::string, std::string> opt;
      for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (!k.starts_with("--")) throw std::runtime_error("unexpected " + k);
        opt[k.substr(2)] = argv[i + 1];
      }
      return Replay(opt);
    }
    std::cerr << "usage: zv_bench_metadata_replay postgres | replay --engine E --dsn D --script F [--clients N] "
                 "[--seconds S] [--marker M]\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zv_bench_metadata_replay: " << e.what() << "\n";
    return 1;
  }
}
