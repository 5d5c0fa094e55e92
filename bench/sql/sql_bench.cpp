// Rates of four statements through platform/sql beside the same work done
// with the engine's own C library (prepared statements, filling the same
// struct). A round runs each case in short slices of each side in turn
// (bench/interleave.h), every thread making the same calls in every slice,
// and prints both rates and their ratio; --seconds is each side's time a
// round. SQLite uses a file; PostgreSQL a private server (testing/dbserver).
//
// With --calls N one side runs N calls of each case (--only names one) on
// one connection inside MeasuredCalls, for an instruction counter
// (instructions.sh).
//
//   zv_bench_sql --engine sqlite|postgres [--threads N] [--rounds R] [--seconds S] [--slices N]
//                [--server-cpus LIST]  (PostgreSQL's cores, apart from the client's)
//   zv_bench_sql --engine sqlite|postgres --calls N --side zv|raw [--only CASE]
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/interleave.h"
#include "platform/sql/db.h"
#include "testing/dbserver/dbserver.h"

namespace {

namespace sql = zv::platform::sql;

constexpr int kRows = 10000;
constexpr int kInList = 200;
constexpr int kInsertBatch = 1000;

// One row of the benchmark table: ten columns.
struct Item {
  std::int64_t id = 0, a = 0, b = 0;
  double c = 0, d = 0;
  std::string e, f, g, h;
  std::int64_t i = 0;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "zv_bench_sql: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(zv::Result<T> r, const char* what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().Text()));
  return std::move(*r);
}

std::string Columns() { return "id, a, b, c, d, e, f, g, h, i"; }

// The statements in an engine's placeholder form.
struct Texts {
  std::string point, in_list, insert, update;
};

Texts MakeTexts(bool dollar) {
  auto ph = [&](int n) { return dollar ? fmt::format("${}", n) : std::string("?"); };
  Texts t;
  t.point = fmt::format("SELECT {} FROM items WHERE id = {}", Columns(), ph(1));
  std::string in;
  for (int k = 1; k <= kInList; ++k) in += (k > 1 ? ", " : "") + ph(k);
  t.in_list = fmt::format("SELECT {} FROM items WHERE id IN ({})", Columns(), in);
  std::string vals;
  for (int k = 1; k <= 10; ++k) vals += (k > 1 ? ", " : "") + ph(k);
  t.insert = fmt::format("INSERT INTO ins ({}) VALUES ({})", Columns(), vals);
  t.update = fmt::format("UPDATE items SET a = a + 1 WHERE id = {}", ph(1));
  return t;
}

// On the stack, as a caller's argument list usually is.
std::array<sql::Value, 10> RowArgs(std::int64_t id) {
  return {sql::Value(id),        sql::Value(id * 2),    sql::Value(id * 3),    sql::Value(id * 0.5),
          sql::Value(id * 0.25), sql::Value("alpha"),   sql::Value("beta-beta"), sql::Value("gamma gamma"),
          sql::Value(fmt::format("item-{}", id)), sql::Value(id % 7)};
}

// One worker's connection to the database, either way.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual void Point(std::int64_t id, Item& out) = 0;
  virtual void InList(const std::vector<std::int64_t>& ids, std::vector<Item>& out) = 0;
  virtual void InsertBatch(std::int64_t first) = 0;
  virtual void Update(std::int64_t id) = 0;
};

// ---- platform/sql --------------------------------------------------------

// Cells as the DAO layer reads them: a cell of the wanted type straight
// from the row, anything else through the converting getters.
std::int64_t IntAt(const sql::Row& r, std::size_t col) {
  const sql::Value& v = r.At(col);
  return v.type() == sql::Value::Type::kInt ? v.int_value() : r.Int(col).value().value_or(0);
}
double DoubleAt(const sql::Row& r, std::size_t col) {
  const sql::Value& v = r.At(col);
  return v.type() == sql::Value::Type::kDouble ? v.double_value() : r.Double(col).value().value_or(0);
}
void TextAt(const sql::Row& r, std::size_t col, std::string& out) {
  const sql::Value& v = r.At(col);
  if (v.type() == sql::Value::Type::kText) out = v.text();
  else out = r.Text(col).value().value_or("");
}

void Fill(const sql::Row& r, Item& it) {
  it.id = IntAt(r, 0);
  it.a = IntAt(r, 1);
  it.b = IntAt(r, 2);
  it.c = DoubleAt(r, 3);
  it.d = DoubleAt(r, 4);
  TextAt(r, 5, it.e);
  TextAt(r, 6, it.f);
  TextAt(r, 7, it.g);
  TextAt(r, 8, it.h);
  it.i = IntAt(r, 9);
}

class ZvWorker final : public Worker {
 public:
  ZvWorker(sql::DB* db, const Texts& t) : db_(db), t_(t) {}
  void Point(std::int64_t id, Item& out) override {
    auto rows = Must(db_->Query(ctx_, t_.point, {sql::Value(id)}), "point select");
    if (rows.size() != 1) Die("point select: no row");
    Fill(rows[0], out);
  }
  void InList(const std::vector<std::int64_t>& ids, std::vector<Item>& out) override {
    args_.clear();
    for (auto id : ids) args_.emplace_back(id);
    auto rows = Must(db_->Query(ctx_, t_.in_list, args_), "in list");
    out.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) Fill(rows[k], out[k]);
  }
  void InsertBatch(std::int64_t first) override {
    auto tx = Must(db_->Begin(ctx_), "begin");
    for (std::int64_t id = first; id < first + kInsertBatch; ++id) {
      auto args = RowArgs(id);
      Must(tx.Exec(ctx_, t_.insert, args), "insert");
    }
    if (auto st = tx.Commit(ctx_); !st) Die("commit: " + st.error().Text());
  }
  void Update(std::int64_t id) override { Must(db_->Exec(ctx_, t_.update, {sql::Value(id)}), "update"); }

 private:
  sql::DB* db_;
  const Texts& t_;
  zv::Context ctx_ = zv::Context::Background();
  std::vector<sql::Value> args_;
};

// ---- SQLite, raw -----------------------------------------------------------

class SqliteWorker final : public Worker {
 public:
  SqliteWorker(const std::string& uri, const Texts& t) {
    if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      Die("sqlite open");
    }
    sqlite3_busy_timeout(db_, 5000);
    // The same settings the platform/sql side asks for in its data source.
    sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    for (auto [st, text] : {std::pair{&point_, &t.point}, {&in_, &t.in_list}, {&insert_, &t.insert}, {&update_, &t.update},
                            {&begin_, &kBegin}, {&commit_, &kCommit}}) {
      if (sqlite3_prepare_v3(db_, text->c_str(), -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) != SQLITE_OK) {
        Die(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
      }
    }
  }
  ~SqliteWorker() override {
    for (auto* st : {point_, in_, insert_, update_, begin_, commit_}) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  static void Read(sqlite3_stmt* st, Item& it) {
    auto text = [&](int c) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
    };
    it.id = sqlite3_column_int64(st, 0);
    it.a = sqlite3_column_int64(st, 1);
    it.b = sqlite3_column_int64(st, 2);
    it.c = sqlite3_column_double(st, 3);
    it.d = sqlite3_column_double(st, 4);
    it.e = text(5);
    it.f = text(6);
    it.g = text(7);
    it.h = text(8);
    it.i = sqlite3_column_int64(st, 9);
  }
  void Step(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) Die(std::string("sqlite step: ") + sqlite3_errmsg(db_));
    sqlite3_reset(st);
  }
  void Point(std::int64_t id, Item& out) override {
    sqlite3_bind_int64(point_, 1, id);
    if (sqlite3_step(point_) != SQLITE_ROW) Die("sqlite point: no row");
    Read(point_, out);
    // Read to the end as platform/sql does (a query's rows are read whole):
    // the step that finds no second row also ends the read transaction.
    if (sqlite3_step(point_) != SQLITE_DONE) Die("sqlite point: more than one row");
    sqlite3_reset(point_);
  }
  void InList(const std::vector<std::int64_t>& ids, std::vector<Item>& out) override {
    for (int k = 0; k < kInList; ++k) sqlite3_bind_int64(in_, k + 1, ids[static_cast<std::size_t>(k)]);
    out.clear();
    while (sqlite3_step(in_) == SQLITE_ROW) {
      out.emplace_back();
      Read(in_, out.back());
    }
    sqlite3_reset(in_);
  }
  void InsertBatch(std::int64_t first) override {
    Step(begin_);
    for (std::int64_t id = first; id < first + kInsertBatch; ++id) {
      sqlite3_bind_int64(insert_, 1, id);
      sqlite3_bind_int64(insert_, 2, id * 2);
      sqlite3_bind_int64(insert_, 3, id * 3);
      sqlite3_bind_double(insert_, 4, id * 0.5);
      sqlite3_bind_double(insert_, 5, id * 0.25);
      sqlite3_bind_text(insert_, 6, "alpha", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 7, "beta-beta", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert_, 8, "gamma gamma", -1, SQLITE_STATIC);
      std::string h = fmt::format("item-{}", id);
      sqlite3_bind_text(insert_, 9, h.c_str(), static_cast<int>(h.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert_, 10, id % 7);
      Step(insert_);
    }
    Step(commit_);
  }
  void Update(std::int64_t id) override {
    sqlite3_bind_int64(update_, 1, id);
    Step(update_);
    (void)sqlite3_changes(db_);
  }

 private:
  static inline const std::string kBegin = "BEGIN IMMEDIATE";
  static inline const std::string kCommit = "COMMIT";
  sqlite3* db_ = nullptr;
  sqlite3_stmt *point_ = nullptr, *in_ = nullptr, *insert_ = nullptr, *update_ = nullptr, *begin_ = nullptr,
               *commit_ = nullptr;
};

// ---- PostgreSQL, raw ----------------------------------------------------------

class PgWorker final : public Worker {
 public:
  PgWorker(const std::string& dsn, const Texts& t) {
    c_ = PQconnectdb(dsn.c_str());
    if (PQstatus(c_) != CONNECTION_OK) Die(std::string("pg connect: ") + PQerrorMessage(c_));
    for (auto [name, text] : {std::pair{"p", &t.point}, {"i", &t.in_list}, {"n", &t.insert}, {"u", &t.update}}) {
      PGresult* r = PQprepare(c_, name, text->c_str(), 0, nullptr);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string("pg prepare: ") + PQerrorMessage(c_));
      PQclear(r);
    }
  }
  ~PgWorker() override { PQfinish(c_); }
  static void Read(PGresult* r, int row, Item& it) {
    auto text = [&](int c) { return std::string(PQgetvalue(r, row, c), static_cast<std::size_t>(PQgetlength(r, row, c))); };
    it.id = std::strtoll(PQgetvalue(r, row, 0), nullptr, 10);
    it.a = std::strtoll(PQgetvalue(r, row, 1), nullptr, 10);
    it.b = std::strtoll(PQgetvalue(r, row, 2), nullptr, 10);
    it.c = std::strtod(PQgetvalue(r, row, 3), nullptr);
    it.d = std::strtod(PQgetvalue(r, row, 4), nullptr);
    it.e = text(5);
    it.f = text(6);
    it.g = text(7);
    it.h = text(8);
    it.i = std::strtoll(PQgetvalue(r, row, 9), nullptr, 10);
  }
  PGresult* Run(const char* name, const std::vector<std::string>& args, ExecStatusType want) {
    std::vector<const char*> vals;
    for (const auto& a : args) vals.push_back(a.c_str());
    PGresult* r = PQexecPrepared(c_, name, static_cast<int>(vals.size()), vals.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != want) Die(std::string("pg exec: ") + PQerrorMessage(c_));
    return r;
  }
  void Simple(const char* q) {
    PGresult* r = PQexec(c_, q);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string("pg: ") + PQerrorMessage(c_));
    PQclear(r);
  }
  void Point(std::int64_t id, Item& out) override {
    PGresult* r = Run("p", {std::to_string(id)}, PGRES_TUPLES_OK);
    if (PQntuples(r) != 1) Die("pg point: no row");
    Read(r, 0, out);
    PQclear(r);
  }
  void InList(const std::vector<std::int64_t>& ids, std::vector<Item>& out) override {
    std::vector<std::string> args;
    for (auto id : ids) args.push_back(std::to_string(id));
    PGresult* r = Run("i", args, PGRES_TUPLES_OK);
    out.resize(static_cast<std::size_t>(PQntuples(r)));
    for (int k = 0; k < PQntuples(r); ++k) Read(r, k, out[static_cast<std::size_t>(k)]);
    PQclear(r);
  }
  void InsertBatch(std::int64_t first) override {
    Simple("BEGIN ISOLATION LEVEL READ COMMITTED");
    for (std::int64_t id = first; id < first + kInsertBatch; ++id) {
      PQclear(Run("n",
                  {std::to_string(id), std::to_string(id * 2), std::to_string(id * 3), fmt::format("{}", id * 0.5),
                   fmt::format("{}", id * 0.25), "alpha", "beta-beta", "gamma gamma", fmt::format("item-{}", id),
                   std::to_string(id % 7)},
                  PGRES_COMMAND_OK));
    }
    Simple("COMMIT");
  }
  void Update(std::int64_t id) override {
    PGresult* r = Run("u", {std::to_string(id)}, PGRES_COMMAND_OK);
    (void)std::strtoll(PQcmdTuples(r), nullptr, 10);  // the rows matched, as Exec returns them
    PQclear(r);
  }

 private:
  PGconn* c_ = nullptr;
};

// ---- driver ----------------------------------------------------------------

struct Options {
  std::string engine = "sqlite";
  int threads = 1;
  int rounds = 3;
  double seconds = 1.0;  // of each side a round
  int slices = 40;       // of each side a round
  std::string only;  // a case name, to look at one statement
  int calls = 0;     // counted mode: this many calls of one side, no timing
  std::string side = "zv";
  std::string server_cpus;  // PostgreSQL's cores, apart from the client's
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int k = 1; k + 1 < argc; k += 2) {
    std::string a = argv[k], v = argv[k + 1];
    if (a == "--engine") o.engine = v;
    else if (a == "--threads") o.threads = std::max(1, std::atoi(v.c_str()));
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(v.c_str()));
    else if (a == "--seconds") o.seconds = std::max(0.1, std::atof(v.c_str()));
    else if (a == "--slices") o.slices = std::max(1, std::atoi(v.c_str()));
    else if (a == "--only") o.only = v;
    else if (a == "--calls") o.calls = std::max(0, std::atoi(v.c_str()));
    else if (a == "--side") o.side = v;
    else if (a == "--server-cpus") o.server_cpus = v;
    else Die("unknown option " + a);
  }
  if (o.engine != "sqlite" && o.engine != "postgres") Die("--engine is sqlite or postgres");
  if (o.side != "zv" && o.side != "raw") Die("--side is zv or raw");
  return o;
}

using Op = std::function<void(Worker&, std::uint64_t, int)>;

// The client threads of a run: one a worker pair, each running `calls` calls
// of `op` on its worker of the side asked for, all started together; Run
// returns when every one is done. One thread runs on the caller's own.
// Each thread counts the calls of each side on its own, so both sides see
// the same keys in the same order.
class Crew {
 public:
  Crew(std::vector<std::unique_ptr<Worker>>& zv, std::vector<std::unique_ptr<Worker>>& raw, const Op& op)
      : sides_{&zv, &raw}, op_(op), n_(zv.size()), start_(Size()), done_(Size()) {
    if (zv.size() > 1) {
      for (std::size_t w = 0; w < zv.size(); ++w) threads_.emplace_back([this, w] { Loop(w); });
    }
  }
  ~Crew() {
    stop_ = true;
    if (!threads_.empty()) start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  void Run(int side, long calls) {
    side_ = side;
    calls_ = calls;
    if (threads_.empty()) {
      Calls(0);
      return;
    }
    start_.arrive_and_wait();
    done_.arrive_and_wait();
  }

 private:
  std::ptrdiff_t Size() const { return static_cast<std::ptrdiff_t>(sides_[0]->size() + 1); }
  void Calls(std::size_t w) {
    Worker& worker = *(*sides_[side_])[w];
    auto& n = n_[w][side_];
    for (long k = 0; k < calls_; ++k) op_(worker, n++, static_cast<int>(w));
  }
  void Loop(std::size_t w) {
    for (;;) {
      start_.arrive_and_wait();
      if (stop_) return;
      Calls(w);
      done_.arrive_and_wait();
    }
  }

  std::array<std::vector<std::unique_ptr<Worker>>*, 2> sides_;
  const Op& op_;
  std::vector<std::array<std::uint64_t, 2>> n_;  // calls made so far, by thread and side
  // Written by Run before the start barrier, read by the threads after it.
  int side_ = 0;
  long calls_ = 0;
  bool stop_ = false;
  std::barrier<> start_, done_;
  std::vector<std::thread> threads_;
};

// `n` calls of `op` on one worker, apart from everything else so that an
// instruction counter can be limited to them (valgrind --tool=callgrind
// --toggle-collect='*MeasuredCalls*').
[[gnu::noinline]] void MeasuredCalls(Worker& w, int n, const Op& op) {
  for (int i = 0; i < n; ++i) op(w, static_cast<std::uint64_t>(i), 0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  bool pg = o.engine == "postgres";
  Texts texts = MakeTexts(pg);
  std::string zv_dsn, raw_dsn, scratch;
  zv::testing::dbserver::Server* server = nullptr;
  if (pg) {
    server = Must(zv::testing::dbserver::Server::Get(zv::testing::dbserver::Kind::kPostgres), "postgres server");
    if (!o.server_cpus.empty()) {
      if (auto st = server->PinTo(o.server_cpus); !st) Die("pin the server: " + st.error().Text());
    }
    std::string name = Must(server->CreateDatabase(), "create database");
    zv_dsn = raw_dsn = server->Dsn(name);
  } else {
    scratch = (std::filesystem::temp_directory_path() / fmt::format("zv-bench-sql-{}", ::getpid())).string();
    std::filesystem::create_directories(scratch);
    std::string file = scratch + "/bench.db";
    zv_dsn = file + "?_txlock=immediate&_busy_timeout=5000&_journal_mode=WAL&_synchronous=NORMAL";
    raw_dsn = "file:" + file;
  }
  auto db = Must(sql::DB::Open(pg ? "postgres" : "sqlite3", zv_dsn), "open");
  db->SetMaxOpenConns(o.threads);
  db->SetMaxIdleConns(o.threads);
  zv::Context ctx = zv::Context::Background();
  std::string real = pg ? "DOUBLE PRECISION" : "REAL";
  for (const char* table : {"items", "ins"}) {
    Must(db->Exec(ctx, fmt::format("CREATE TABLE {0} (id BIGINT PRIMARY KEY, a BIGINT, b BIGINT, c {1}, d {1}, e TEXT, "
                                   "f TEXT, g TEXT, h TEXT, i BIGINT)",
                                   table, real)),
         "create table");
  }
  {
    auto tx = Must(db->Begin(ctx), "begin");
    std::string fill = texts.insert;
    fill.replace(fill.find("INTO ins"), 8, "INTO items");
    for (std::int64_t id = 0; id < kRows; ++id) Must(tx.Exec(ctx, fill, RowArgs(id)), "fill");
    if (!tx.Commit(ctx)) Die("fill commit");
  }
  if (!pg) Must(db->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");

  std::vector<std::unique_ptr<Worker>> zv_workers, raw_workers;
  for (int t = 0; t < o.threads; ++t) {
    zv_workers.push_back(std::make_unique<ZvWorker>(db.get(), texts));
    if (pg) {
      raw_workers.push_back(std::make_unique<PgWorker>(raw_dsn, texts));
    } else {
      raw_workers.push_back(std::make_unique<SqliteWorker>(raw_dsn, texts));
    }
  }
  std::atomic<std::int64_t> next_insert{1'000'000};
  struct Case {
    const char* name;
    int units;  // rows per operation, for the rate printed
    Op op;
  };
  const Case cases[] = {
      {"point-select", 1,
       [](Worker& w, std::uint64_t n, int t) {
         Item it;
         w.Point(static_cast<std::int64_t>((n * 7919 + static_cast<std::uint64_t>(t) * 104729) % kRows), it);
       }},
      {"in-list-200", 200,
       [](Worker& w, std::uint64_t n, int t) {
         std::vector<std::int64_t> ids(kInList);
         for (int k = 0; k < kInList; ++k) ids[static_cast<std::size_t>(k)] = static_cast<std::int64_t>((n * 31 + static_cast<std::uint64_t>(t) * 977 + static_cast<std::uint64_t>(k) * 37) % kRows);
         std::vector<Item> out;
         w.InList(ids, out);
       }},
      {"insert-1000-per-tx", kInsertBatch,
       [&](Worker& w, std::uint64_t, int) { w.InsertBatch(next_insert.fetch_add(kInsertBatch)); }},
      {"update-by-key", 1,
       [](Worker& w, std::uint64_t n, int t) {
         w.Update(static_cast<std::int64_t>((n * 7919 + static_cast<std::uint64_t>(t) * 104729) % kRows));
       }},
  };
  if (o.calls > 0) {
    // Counted mode: one warm-up call, then the measured ones.
    auto& workers = o.side == "zv" ? zv_workers : raw_workers;
    for (const auto& c : cases) {
      if (!o.only.empty() && o.only != c.name) continue;
      c.op(*workers[0], 1u << 20, 0);
      MeasuredCalls(*workers[0], o.calls, c.op);
      std::printf("%s/%s %d calls\n", c.name, o.side.c_str(), o.calls);
    }
    zv_workers.clear();
    raw_workers.clear();
    db.reset();
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
    return 0;
  }
  std::printf("engine=%s threads=%d rounds=%d seconds=%.1f slices=%d (rates in rows/s; ratio = platform/sql's rate / "
              "raw's = raw's time / platform/sql's)\n",
              o.engine.c_str(), o.threads, o.rounds, o.seconds, o.slices);
  for (const auto& c : cases) {
    if (!o.only.empty() && o.only != c.name) continue;
    Crew crew(zv_workers, raw_workers, c.op);
    long per_slice = zv::bench::CallsPerSlice(o.seconds, o.slices, [&](int side, long n) { crew.Run(side, n); });
    double sum_ratio = 0;
    for (int r = 1; r <= o.rounds; ++r) {
      auto t = zv::bench::Interleave(o.slices, per_slice, [&](int side, long n) { crew.Run(side, n); });
      double units = static_cast<double>(c.units) * o.threads;
      sum_ratio += t.Ratio();
      std::printf("%-20s round %d  platform/sql %12.0f  raw %12.0f  ratio %.2fx  (%ld calls a thread a side)\n", c.name,
                  r, t.Rate(0) * units, t.Rate(1) * units, t.Ratio(), t.calls);
      std::fflush(stdout);
    }
    auto st = db->Stats();
    std::printf("%-20s mean ratio %.2fx (pool: %d open, %lld waits, %lld prepares)\n", c.name, sum_ratio / o.rounds,
                st.open, static_cast<long long>(st.waits), static_cast<long long>(st.prepares));
  }
  zv_workers.clear();
  raw_workers.clear();
  db.reset();
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  return 0;
}
