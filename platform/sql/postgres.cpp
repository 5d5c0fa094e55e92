// PostgreSQL driver over libpq, in non-blocking mode so that every wait
// honours the caller's context (a running statement is cancelled on the
// server when the context ends).
//
// Data source: a libpq connection string ("host=... port=... dbname=...") or
// URI. Arguments are sent as text except bytes (binary); results arrive as
// text and are typed by their column type.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/sql/driver.h"
#include "platform/sql/error.h"
#include "platform/strings/strings.h"

namespace zv::platform::sql::driver {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kDriver = "postgres";
constexpr auto kConnectLimit = std::chrono::seconds(30);

// Type OIDs of the built-in types read as numbers or bytes.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Waits until `fd` is ready for `events`, up to 100 ms at a time so that the
// caller can look at its context. False on a poll error.
bool PollOnce(int fd, short events, Clock::time_point deadline) {
  int ms = 100;  // Clock::time_point::max(): no deadline, and no clock to read
  if (deadline != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ms = static_cast<int>(std::clamp<long long>(left, 0, 100));
  }
  pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, ms);
  return r >= 0 || errno == EINTR;
}

// bytea in the server's hex output form ("\x0aff...").
std::optional<std::string> DecodeBytea(const char* p, int n) {
  if (n < 2 || p[0] != '\\' || p[1] != 'x' || (n - 2) % 2 != 0) return std::nullopt;
  std::string out;
  out.resize(static_cast<std::size_t>(n - 2) / 2);
  for (int i = 2, j = 0; i < n; i += 2, ++j) {
    int hi = strings::HexDigitValue(p[i]), lo = strings::HexDigitValue(p[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[static_cast<std::size_t>(j)] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

class Conn;

class Stmt final : public driver::Stmt {
 public:
  // A server-side statement `name`, or with an empty name the script
  // `script`, run as a simple query.
  Stmt(Conn* conn, std::string name, std::string script = {})
      : conn_(conn), name_(std::move(name)), script_(std::move(script)) {}
  ~Stmt() override;
  Result<Rows> Query(const Context& ctx, std::span<const Value> args) override;
  Status QueryInto(const Context& ctx, std::span<const Value> args, RowSink& sink) override;
  Result<std::int64_t> Exec(const Context& ctx, std::span<const Value> args) override;

 private:
  Result<ResultPtr> Run(const Context& ctx, std::span<const Value> args);
  // Reads the names and types of `res`'s columns into names_ and types_.
  void LearnShape(const PGresult* res);
  Conn* conn_;
  std::string name_;
  std::string script_;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Oid> types_;
  std::vector<CellView> cells_;     // QueryInto's row, reused
  std::vector<std::string> bytes_;  // decoded bytea cells, one per column, reused
};

class Conn final : public driver::Conn {
 public:
  explicit Conn(PGconn* c) : c_(c) {}
  ~Conn() override { PQfinish(c_); }

  Error ConnError(std::string_view fallback = "connection lost") {
    broken_ = true;
    std::string msg = Trim(PQerrorMessage(c_));
    return DriverError(kDriver, 0, "08006", msg.empty() ? fallback : msg, true);
  }

  Error ResultError(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    std::string msg = primary != nullptr ? primary : Trim(PQresultErrorMessage(r));
    bool lost = PQstatus(c_) == CONNECTION_BAD;
    if (lost) broken_ = true;
    return DriverError(kDriver, 0, state != nullptr ? state : "", msg, lost);
  }

  // Flushes what was sent and collects the results of one command; the
  // first error wins. Cancels on the server when the context ends.
  Result<ResultPtr> Await(const Context& ctx) {
    int fd = PQsocket(c_);
    bool cancelled = false;
    auto far = Clock::time_point::max();
    Clock::time_point give_up = far;
    // After a cancel the server has a few seconds to answer; then the
    // connection is abandoned.
    auto watch = [&]() -> std::optional<Error> {
      if (!cancelled && ctx.Done()) {
        Cancel();
        cancelled = true;
        give_up = Clock::now() + std::chrono::seconds(5);
      }
      if (cancelled && Clock::now() >= give_up) {
        broken_ = true;
        return ContextError(ctx).value_or(ContextCanceled());
      }
      return std::nullopt;
    };
    for (;;) {
      int f = PQflush(c_);
      if (f < 0) return Fail(ConnError());
      if (f == 0) break;
      if (!PollOnce(fd, POLLOUT | POLLIN, far)) return Fail(ConnError());
      if (auto e = watch()) return Fail(*e);
      if (PQconsumeInput(c_) == 0) return Fail(ConnError());
    }
    for (;;) {
      while (PQisBusy(c_) != 0) {
        if (auto e = watch()) return Fail(*e);
        if (!PollOnce(fd, POLLIN, far)) return Fail(ConnError());
        if (PQconsumeInput(c_) == 0) return Fail(ConnError());
      }
      break;
    }
    ResultPtr keep;
    std::optional<Error> err;
    while (PGresult* r = PQgetResult(c_)) {
      ResultPtr res(r);
      auto st = PQresultStatus(r);
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
        if (!err) err = ResultError(r);
      } else if (!keep) {
        keep = std::move(res);
      }
      if (PQstatus(c_) == CONNECTION_BAD) {
        broken_ = true;
        break;
      }
      while (PQisBusy(c_) != 0) {
        if (auto e = watch()) return Fail(*e);
        if (!PollOnce(fd, POLLIN, far)) return Fail(ConnError());
        if (PQconsumeInput(c_) == 0) return Fail(err ? *err : ConnError());
      }
      // The server is ready for the next command once the command is no
      // longer active: a further PQgetResult would only read that there is
      // nothing more.
      if (PQtransactionStatus(c_) != PQTRANS_ACTIVE) break;
    }
    if (cancelled) {
      if (auto cerr = ContextError(ctx)) return Fail(*cerr);
    }
    if (err) return Fail(*err);
    if (!keep) return Fail(ConnError("no result"));
    return keep;
  }

  void Cancel() {
    if (PGcancel* c = PQgetCancel(c_)) {
      char buf[256];
      PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
    }
  }

  Result<ResultPtr> Simple(const Context& ctx, const char* text) {
    if (auto err = ContextError(ctx)) return Fail(*err);
    if (PQsendQuery(c_, text) == 0) return Fail(ConnError());
    return Await(ctx);
  }

  // Drops server-side statements evicted from the cache, once no transaction
  // is open (inside a failed one the server would refuse).
  void FlushDeallocations(const Context& ctx) {
    if (pending_.empty() || PQtransactionStatus(c_) != PQTRANS_IDLE) return;
    std::string q;
    for (const auto& n : pending_) q += fmt::format("DEALLOCATE {};", n);
    pending_.clear();
    (void)Simple(ctx, q.c_str());  // a failure here only leaves a statement behind
  }

  void Forget(std::string name) { pending_.push_back(std::move(name)); }

  Result<std::unique_ptr<driver::Stmt>> Prepare(const Context& ctx, std::string_view text) override {
    if (auto err = ContextError(ctx)) return Fail(*err);
    FlushDeallocations(ctx);
    std::string name = fmt::format("zv_{}", ++seq_);
    std::string q(text);
    if (PQsendPrepare(c_, name.c_str(), q.c_str(), 0, nullptr) == 0) return Fail(ConnError());
    auto r = Await(ctx);
    if (!r) {
      // A script of several statements runs as one simple query, without
      // arguments (schema migrations).
      const DriverErrorDetail* d = DetailOf(r.error());
      if (d != nullptr && d->sqlstate == "42601" && d->message.find("multiple commands") != std::string::npos) {
        return std::unique_ptr<driver::Stmt>(new Stmt(this, "", std::move(q)));
      }
      return Fail(r.error());
    }
    return std::unique_ptr<driver::Stmt>(new Stmt(this, std::move(name)));
  }

  Result<ResultPtr> SendPrepared(const Context& ctx, const std::string& name, std::span<const Value> args) {
    if (auto err = ContextError(ctx)) return Fail(*err);
    // The argument arrays are the connection's own, kept between calls so
    // that a steady stream of statements allocates nothing for them.
    // Numbers are written one after another into one buffer with room for
    // the longest of each, so that the pointers into it stay put.
    constexpr std::size_t kNumberRoom = 32;  // a 64-bit integer or a double, with its NUL
    const std::size_t n = args.size();
    if (arg_values_.size() < n) {
      arg_values_.resize(n);
      arg_lengths_.resize(n);
      arg_formats_.resize(n);
    }
    if (arg_chars_.size() < n * kNumberRoom) arg_chars_.resize(n * kNumberRoom);
    const char** values = arg_values_.data();
    char* chars = arg_chars_.data();
    bool binary = false;
    for (std::size_t i = 0; i < n; ++i) {
      const Value& v = args[i];
      switch (v.type()) {
        case Value::Type::kNull:
          values[i] = nullptr;
          break;
        case Value::Type::kInt: {
          char* end = std::to_chars(chars, chars + kNumberRoom - 1, v.int_value()).ptr;
          *end = '\0';
          values[i] = chars;
          chars = end + 1;
          break;
        }
        case Value::Type::kDouble: {
          double d = v.double_value();
          if (std::isnan(d)) {
            values[i] = "NaN";
          } else if (std::isinf(d)) {
            values[i] = d > 0 ? "Infinity" : "-Infinity";
          } else {
            char* end = fmt::format_to_n(chars, kNumberRoom - 1, "{}", d).out;
            *end = '\0';
            values[i] = chars;
            chars = end + 1;
          }
          break;
        }
        case Value::Type::kText:
          // The text protocol ends a value at its first NUL: refuse rather than cut.
          if (std::memchr(v.text().data(), '\0', v.text().size()) != nullptr) {
            return Fail(Error("postgres: text argument holds a NUL byte", ErrorKind::kInvalidArgument));
          }
          values[i] = v.text().c_str();
          break;
        case Value::Type::kBytes:
          values[i] = v.bytes().data();
          binary = true;
          break;
      }
    }
    // Lengths and formats matter only to binary values; without any, libpq
    // takes every value as text up to its NUL, as it would with them.
    const int* lengths = nullptr;
    const int* formats = nullptr;
    if (binary) {
      for (std::size_t i = 0; i < n; ++i) {
        const bool bytes = args[i].type() == Value::Type::kBytes;
        arg_lengths_[i] = bytes ? static_cast<int>(args[i].bytes().size()) : 0;
        arg_formats_[i] = bytes ? 1 : 0;
      }
      lengths = arg_lengths_.data();
      formats = arg_formats_.data();
    }
    if (PQsendQueryPrepared(c_, name.c_str(), static_cast<int>(n), values, lengths, formats, 0) == 0) {
      return Fail(ConnError());
    }
    return Await(ctx);
  }

  Status Begin(const Context& ctx) override {
    auto r = Simple(ctx, "BEGIN ISOLATION LEVEL READ COMMITTED");
    if (!r) return Fail(r.error());
    return Ok();
  }

  Status Commit(const Context& ctx) override {
    if (PQtransactionStatus(c_) == PQTRANS_INERROR) {
      // The server would answer COMMIT with a silent ROLLBACK.
      (void)Simple(ctx, "ROLLBACK");
      return Fail(DriverError(kDriver, 0, "25P02", "transaction aborted by an earlier error; rolled back"));
    }
    auto r = Simple(ctx, "COMMIT");
    if (!r) return Fail(r.error());
    if (std::strcmp(PQcmdStatus(r->get()), "ROLLBACK") == 0) {
      return Fail(DriverError(kDriver, 0, "40000", "transaction rolled back by the server"));
    }
    return Ok();
  }

  Status Rollback(const Context& ctx) override {
    if (PQtransactionStatus(c_) == PQTRANS_IDLE) return Ok();
    auto r = Simple(ctx, "ROLLBACK");
    if (!r) return Fail(r.error());
    return Ok();
  }

  Status Ping(const Context& ctx) override {
    auto r = Simple(ctx, "SELECT 1");
    if (!r) return Fail(r.error());
    return Ok();
  }

  bool Broken() const override { return broken_ || PQstatus(c_) == CONNECTION_BAD; }

  bool StillAlive() override {
    if (Broken()) return false;
    // An idle connection has nothing to read unless the server is leaving
    // (a termination notice, then the close).
    pollfd p{PQsocket(c_), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) {
      broken_ = true;
      return false;
    }
    return true;
  }

 private:
  PGconn* c_;
  std::uint64_t seq_ = 0;
  bool broken_ = false;
  std::vector<std::string> pending_;
  // SendPrepared's argument arrays and the text of its numbers, reused.
  std::vector<char> arg_chars_;
  std::vector<const char*> arg_values_;
  std::vector<int> arg_lengths_, arg_formats_;
};

Stmt::~Stmt() {
  if (!name_.empty()) conn_->Forget(std::move(name_));
}

Result<ResultPtr> Stmt::Run(const Context& ctx, std::span<const Value> args) {
  if (name_.empty()) {
    if (!args.empty()) {
      return Fail(Error("postgres: a statement of several commands takes no arguments", ErrorKind::kInvalidArgument));
    }
    return conn_->Simple(ctx, script_.c_str());
  }
  return conn_->SendPrepared(ctx, name_, args);
}

// A number as the server writes it in text. from_chars reads the usual
// forms without the C library's locale machinery; anything else it leaves
// goes to strtoll and strtod as before.
long long ParseInt(const char* p, int n) {
  // The usual cell: an optional minus and at most 18 digits, which cannot
  // overflow; read digit by digit.
  int i = n > 0 && p[0] == '-' ? 1 : 0;
  if (n - i >= 1 && n - i <= 18) {
    unsigned long long u = 0;
    int k = i;
    for (; k < n; ++k) {
      unsigned d = static_cast<unsigned char>(p[k]) - static_cast<unsigned>('0');
      if (d > 9) break;
      u = u * 10 + d;
    }
    if (k == n) return i == 1 ? -static_cast<long long>(u) : static_cast<long long>(u);
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(p, p + n, v);
  if (ec == std::errc() && end == p + n) return v;
  return std::strtoll(p, nullptr, 10);
}

double ParseDouble(const char* p, int n) {
  double v = 0;
  auto [end, ec] = std::from_chars(p, p + n, v);
  if (ec == std::errc() && end == p + n) return v;
  return std::strtod(p, nullptr);
}

void Stmt::LearnShape(const PGresult* res) {
  int nf = PQnfields(res);
  // Names and types are read once per statement and shared by its results.
  // A prepared statement's result shape is fixed (the server refuses to run
  // it once a schema change would alter it); a script's may differ per run.
  if (!name_.empty() && names_ && names_->size() == static_cast<std::size_t>(nf)) return;
  types_.resize(static_cast<std::size_t>(nf));
  std::vector<std::string> names;
  for (int i = 0; i < nf; ++i) {
    types_[static_cast<std::size_t>(i)] = PQftype(res, i);
    names.emplace_back(PQfname(res, i));
  }
  names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
}

// Cell (t, f) of `res`, whose column is of type `type`, into `cell`; a bytea
// cell is decoded into `bytes`, which the cell then views. False for a bytea
// cell the server did not write in hex.
inline bool ReadCell(const PGresult* res, int t, int f, Oid type, CellView& cell, std::string& bytes) {
  if (type == kInt2 || type == kInt4 || type == kInt8 || type == kOid || type == kFloat4 || type == kFloat8 ||
      type == kBool) {
    // A number or a flag is never written as empty text, and libpq gives
    // NULL as the empty text: one call per cell instead of three.
    const char* p = PQgetvalue(res, t, f);
    if (p[0] == '\0') {
      cell.type = Value::Type::kNull;
    } else if (type == kBool) {
      cell.type = Value::Type::kInt;
      cell.int_value = p[0] == 't' ? 1 : 0;
    } else if (type == kFloat4 || type == kFloat8) {
      cell.type = Value::Type::kDouble;
      cell.double_value = ParseDouble(p, static_cast<int>(std::strlen(p)));
    } else {
      cell.type = Value::Type::kInt;
      cell.int_value = ParseInt(p, static_cast<int>(std::strlen(p)));
    }
    return true;
  }
  if (PQgetisnull(res, t, f) != 0) {
    cell.type = Value::Type::kNull;
    return true;
  }
  const char* p = PQgetvalue(res, t, f);
  int n = PQgetlength(res, t, f);
  if (type == kBytea) {
    auto b = DecodeBytea(p, n);
    if (!b) return false;
    bytes = std::move(*b);
    cell.type = Value::Type::kBytes;
    cell.data = bytes;
    return true;
  }
  cell.type = Value::Type::kText;
  cell.data = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

Error UnreadableBytea() { return DriverError(kDriver, 0, "", "unreadable bytea value"); }

Result<Rows> Stmt::Query(const Context& ctx, std::span<const Value> args) {
  auto r = Run(ctx, args);
  if (!r) return Fail(r.error());
  PGresult* res = r->get();
  LearnShape(res);
  int nf = PQnfields(res), nt = PQntuples(res);
  const auto& types = types_;
  Rows rows(names_);
  rows.Reserve(static_cast<std::size_t>(nt));
  CellView cell;
  std::string bytes;
  for (int t = 0; t < nt; ++t) {
    for (int f = 0; f < nf; ++f) {
      if (!ReadCell(res, t, f, types[static_cast<std::size_t>(f)], cell, bytes)) return Fail(UnreadableBytea());
      switch (cell.type) {
        case Value::Type::kNull:
          rows.Append(nullptr);
          break;
        case Value::Type::kInt:
          rows.Append(static_cast<long long>(cell.int_value));
          break;
        case Value::Type::kDouble:
          rows.Append(cell.double_value);
          break;
        case Value::Type::kText:
          rows.Append(cell.data);
          break;
        case Value::Type::kBytes:
          rows.Append(sql::Bytes{std::move(bytes)});
          break;
      }
    }
  }
  return rows;
}

Status Stmt::QueryInto(const Context& ctx, std::span<const Value> args, RowSink& sink) {
  auto r = Run(ctx, args);
  if (!r) return Fail(r.error());
  PGresult* res = r->get();
  LearnShape(res);
  int nf = PQnfields(res), nt = PQntuples(res);
  cells_.resize(static_cast<std::size_t>(nf));
  bytes_.resize(static_cast<std::size_t>(nf));
  sink.Start(names_);
  sink.Expect(static_cast<std::size_t>(nt));
  for (int t = 0; t < nt; ++t) {
    for (int f = 0; f < nf; ++f) {
      auto k = static_cast<std::size_t>(f);
      if (!ReadCell(res, t, f, types_[k], cells_[k], bytes_[k])) return Fail(UnreadableBytea());
    }
    sink.Row(cells_);
  }
  return Ok();
}

// The rows a command reports in its tag ("INSERT 0 5", "UPDATE 3", ...), as
// PQcmdTuples reads them: the count after the command word (after the OID
// for INSERT) when the tag is one that carries a count and it is all
// digits; otherwise 0. Read here from PQcmdStatus: PQcmdTuples compares the
// tag against each command word in turn, a cost on every statement.
std::int64_t TagRows(const char* tag) {
  static constexpr std::string_view kCounted[] = {"INSERT ", "SELECT ", "DELETE ", "UPDATE ",
                                                  "FETCH ",  "MERGE ",  "MOVE ",   "COPY "};
  const char* p = nullptr;
  for (auto word : kCounted) {
    if (tag[0] == word[0] && std::strncmp(tag, word.data(), word.size()) == 0) {
      p = tag + word.size();
      break;
    }
  }
  if (p != nullptr && tag[0] == 'I') {
    // INSERT: the OID comes first.
    p = std::strchr(p, ' ');
    if (p != nullptr) ++p;
  }
  if (p == nullptr || *p == '\0') return 0;
  int n = 0;
  for (; p[n] != '\0'; ++n) {
    if (p[n] < '0' || p[n] > '9') return 0;
  }
  return ParseInt(p, n);
}

Result<std::int64_t> Stmt::Exec(const Context& ctx, std::span<const Value> args) {
  auto r = Run(ctx, args);
  if (!r) return Fail(r.error());
  return TagRows(PQcmdStatus(r->get()));
}

void IgnoreNotice(void*, const char*) {}

class PgConnector final : public driver::Connector {
 public:
  explicit PgConnector(std::string dsn) : dsn_(std::move(dsn)) {}

  Result<std::unique_ptr<driver::Conn>> Connect(const Context& ctx) override {
    if (auto err = ContextError(ctx)) return Fail(*err);
    PGconn* c = PQconnectStart(dsn_.c_str());
    if (c == nullptr) return Fail(Error("postgres: out of memory", ErrorKind::kUnavailable));
    auto conn = std::make_unique<Conn>(c);
    auto deadline = Clock::now() + kConnectLimit;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    auto fail = [&](std::string_view why) {
      std::string msg = Trim(PQerrorMessage(c));
      return Fail(DriverError(kDriver, 0, "08001", msg.empty() ? why : msg, true));
    };
    if (PQstatus(c) == CONNECTION_BAD) return fail("cannot connect");
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) return fail("cannot connect");
      if (auto err = ContextError(ctx)) return Fail(*err);
      if (Clock::now() >= deadline) {
        return Fail(DriverError(kDriver, 0, "08001", "connect timed out", true).WithKind(ErrorKind::kDeadlineExceeded));
      }
      pollfd p{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 100)));
      if (r < 0 && errno != EINTR) return fail("poll failed");
      if (r > 0) st = PQconnectPoll(c);
    }
    PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
    if (PQsetnonblocking(c, 1) != 0) return fail("cannot switch to non-blocking mode");
    return std::unique_ptr<driver::Conn>(std::move(conn));
  }

 private:
  std::string dsn_;
};

}  // namespace

Result<std::unique_ptr<driver::Connector>> NewPostgresConnector(std::string_view dsn) {
  std::string d(dsn);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(d.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? Trim(err) : "malformed connection string";
    PQfreemem(err);
    return Fail(Error(fmt::format("postgres: {}", msg), ErrorKind::kInvalidArgument));
  }
  PQconninfoFree(opts);
  return std::unique_ptr<driver::Connector>(new PgConnector(std::move(d)));
}

}  // namespace zv::platform::sql::driver
