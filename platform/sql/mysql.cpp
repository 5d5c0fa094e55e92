// MySQL and MariaDB driver over libmariadb, with server-side prepared
// statements and results stored whole on the client.
//
// Found rows are always reported (an UPDATE that changes nothing counts the
// rows it matched); the character set is utf8mb4 unless "charset" says
// otherwise. The client library cannot interrupt a statement, so when the
// caller's context ends the connection's socket is shut down: the call fails
// at once and the connection is dropped.
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/sql/driver.h"
#include "platform/sql/error.h"
#include "platform/sql/mysql_dsn.h"

namespace zv::platform::sql::driver {
namespace {

using Clock = std::chrono::steady_clock;
using internal::MysqlDsn;
using internal::MysqlTls;
constexpr std::string_view kDriver = "mysql";

bool LostConnection(unsigned err) {
  switch (err) {
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
    case 2055:  // lost connection at reading
    case 1927:  // connection was killed
    case 1053:  // server shutdown in progress
    case 4031:  // disconnected for inactivity
      return true;
    default:
      return false;
  }
}

// Shuts the socket down when the context ends during a call; disarmed (under
// its lock, so never late) when the call returns.
class CutOnDone {
 public:
  CutOnDone(const Context& ctx, int fd) {
    if (!ctx.CanEnd()) return;  // never fires: no state, no callback per call
    state_ = std::make_shared<State>();
    state_->fd = fd;
    cb_ = ctx.OnDone([s = state_] {
      std::lock_guard lock(s->mu);
      if (s->fd >= 0) {
        s->fired = true;
        ::shutdown(s->fd, SHUT_RDWR);
      }
    });
  }
  ~CutOnDone() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->fd = -1;
  }
  bool fired() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    int fd = -1;        // guarded by mu
    bool fired = false;  // guarded by mu
  };
  std::shared_ptr<State> state_;
  ContextCallback cb_;
};

class Conn;

class Stmt final : public driver::Stmt {
 public:
  Stmt(Conn* conn, MYSQL_STMT* st) : conn_(conn), st_(st) {}
  ~Stmt() override { mysql_stmt_close(st_); }
  Result<Rows> Query(const Context& ctx, std::span<const Value> args) override;
  Result<std::int64_t> Exec(const Context& ctx, std::span<const Value> args) override;

 private:
  Status Execute(const Context& ctx, std::span<const Value> args);
  Result<std::int64_t> ExecInner(const Context& ctx, std::span<const Value> args);
  Error StmtError();
  Result<Rows> ReadRows();
  Conn* conn_;
  MYSQL_STMT* st_;
};

class Conn final : public driver::Conn {
 public:
  explicit Conn(MYSQL* m) : m_(m) {}
  ~Conn() override { mysql_close(m_); }

  MYSQL* handle() const { return m_; }
  int socket() const { return static_cast<int>(mysql_get_socket(m_)); }
  void MarkBroken() { broken_ = true; }

  Error LastError() {
    unsigned e = mysql_errno(m_);
    bool lost = LostConnection(e);
    if (lost) broken_ = true;
    return DriverError(kDriver, e, mysql_sqlstate(m_), mysql_error(m_), lost);
  }

  Status Simple(const Context& ctx, std::string_view q) {
    if (auto err = ContextError(ctx)) return Fail(*err);
    CutOnDone cut(ctx, socket());
    if (mysql_real_query(m_, q.data(), q.size()) != 0) {
      if (cut.fired()) {
        broken_ = true;
        return Fail(ContextError(ctx).value_or(ContextCanceled()));
      }
      return Fail(LastError());
    }
    if (cut.fired()) broken_ = true;  // the socket is gone even if the answer came first
    // Statements here return no rows; drain anything that came anyway.
    do {
      if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    } while (mysql_next_result(m_) == 0);
    return Ok();
  }

  Result<std::unique_ptr<driver::Stmt>> Prepare(const Context& ctx, std::string_view text) override {
    if (auto err = ContextError(ctx)) return Fail(*err);
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (st == nullptr) return Fail(LastError());
    if (mysql_stmt_prepare(st, text.data(), text.size()) != 0) {
      unsigned e = mysql_stmt_errno(st);
      bool lost = LostConnection(e);
      if (lost) broken_ = true;
      Error err = DriverError(kDriver, e, mysql_stmt_sqlstate(st), mysql_stmt_error(st), lost);
      mysql_stmt_close(st);
      return Fail(err);
    }
    my_bool update_max = 1;
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    return std::unique_ptr<driver::Stmt>(new Stmt(this, st));
  }

  Status Begin(const Context& ctx) override {
    if (auto st = Simple(ctx, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"); !st) return st;
    return Simple(ctx, "START TRANSACTION");
  }
  Status Commit(const Context& ctx) override { return Simple(ctx, "COMMIT"); }
  Status Rollback(const Context& ctx) override {
    if ((m_->server_status & SERVER_STATUS_IN_TRANS) == 0) return Ok();
    return Simple(ctx, "ROLLBACK");
  }
  Status Ping(const Context& ctx) override {
    if (auto err = ContextError(ctx)) return Fail(*err);
    if (mysql_ping(m_) != 0) return Fail(LastError());
    return Ok();
  }
  bool Broken() const override { return broken_; }
  bool StillAlive() override {
    if (broken_) return false;
    // An idle connection has nothing to read unless the server closed it.
    pollfd p{static_cast<int>(mysql_get_socket(m_)), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      broken_ = true;
      return false;
    }
    return true;
  }

 private:
  MYSQL* m_;
  bool broken_ = false;
};

Error Stmt::StmtError() {
  unsigned e = mysql_stmt_errno(st_);
  bool lost = LostConnection(e);
  if (lost) conn_->MarkBroken();
  return DriverError(kDriver, e, mysql_stmt_sqlstate(st_), mysql_stmt_error(st_), lost);
}

Status Stmt::Execute(const Context& ctx, std::span<const Value> args) {
  if (auto err = ContextError(ctx)) return Fail(*err);
  unsigned long want = mysql_stmt_param_count(st_);
  if (want != args.size()) {
    return Fail(Error(fmt::format("mysql: expected {} arguments, got {}", want, args.size()), ErrorKind::kInvalidArgument));
  }
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    const Value& v = args[i];
    switch (v.type()) {
      case Value::Type::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Type::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        break;
      case Value::Type::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        break;
      case Value::Type::kText:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(v.text().data());
        lengths[i] = v.text().size();
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
      case Value::Type::kBytes:
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(v.bytes().data());
        lengths[i] = v.bytes().size();
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
    }
  }
  // Numbers need storage that outlives the bind array's setup.
  std::vector<std::int64_t> ints(args.size());
  std::vector<double> doubles(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].type() == Value::Type::kInt) {
      ints[i] = args[i].int_value();
      binds[i].buffer = &ints[i];
    } else if (args[i].type() == Value::Type::kDouble) {
      doubles[i] = args[i].double_value();
      binds[i].buffer = &doubles[i];
    }
  }
  if (!args.empty() && mysql_stmt_bind_param(st_, binds.data()) != 0) return Fail(StmtError());
  if (mysql_stmt_execute(st_) != 0) return Fail(StmtError());
  return Ok();
}

enum class Kind { kInt, kDouble, kText, kBytes, kNull };

Result<Rows> Stmt::ReadRows() {
  MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
  if (meta == nullptr) return Rows();
  struct MetaFree {
    MYSQL_RES* m;
    MYSQL_STMT* s;
    ~MetaFree() {
      mysql_free_result(m);
      mysql_stmt_free_result(s);
    }
  } guard{meta, st_};
  if (mysql_stmt_store_result(st_) != 0) return Fail(StmtError());
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string> names;
  std::vector<Kind> kinds(n);
  std::vector<MYSQL_BIND> binds(n);
  std::vector<std::int64_t> ints(n);
  std::vector<double> doubles(n);
  std::vector<std::string> bufs(n);
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    names.emplace_back(f.name, f.name_length);
    MYSQL_BIND& b = binds[i];
    b.is_null = &nulls[i];
    b.length = &lengths[i];
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        kinds[i] = Kind::kInt;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        kinds[i] = Kind::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      case MYSQL_TYPE_NULL:
        kinds[i] = Kind::kNull;
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      default: {
        bool binary = f.charsetnr == 63 && f.type != MYSQL_TYPE_NEWDECIMAL && f.type != MYSQL_TYPE_DECIMAL &&
                      f.type != MYSQL_TYPE_DATE && f.type != MYSQL_TYPE_DATETIME && f.type != MYSQL_TYPE_TIMESTAMP &&
                      f.type != MYSQL_TYPE_TIME && f.type != MYSQL_TYPE_NEWDATE;
        kinds[i] = binary ? Kind::kBytes : Kind::kText;
        b.buffer_type = binary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        bufs[i].resize(std::max<unsigned long>(f.max_length, 1));
        b.buffer = bufs[i].data();
        b.buffer_length = bufs[i].size();
      }
    }
  }
  if (mysql_stmt_bind_result(st_, binds.data()) != 0) return Fail(StmtError());
  Rows rows(std::move(names));
  rows.Reserve(static_cast<std::size_t>(mysql_stmt_num_rows(st_)));
  for (;;) {
    int r = mysql_stmt_fetch(st_);
    if (r == MYSQL_NO_DATA) break;
    if (r == 1) return Fail(StmtError());
    if (r == MYSQL_DATA_TRUNCATED) return Fail(DriverError(kDriver, 0, "", "value longer than announced"));
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i] != 0 || kinds[i] == Kind::kNull) {
        rows.Append(nullptr);
        continue;
      }
      switch (kinds[i]) {
        case Kind::kInt:
          if (binds[i].is_unsigned && ints[i] < 0) {
            rows.Append(Value(std::to_string(static_cast<std::uint64_t>(ints[i]))));  // beyond int64: as text
          } else {
            rows.Append(static_cast<long long>(ints[i]));
          }
          break;
        case Kind::kDouble:
          rows.Append(doubles[i]);
          break;
        case Kind::kText:
          rows.Append(std::string(bufs[i].data(), lengths[i]));
          break;
        case Kind::kBytes:
          rows.Append(sql::Bytes{std::string(bufs[i].data(), lengths[i])});
          break;
        case Kind::kNull:
          break;
      }
    }
  }
  return rows;
}

Result<Rows> Stmt::Query(const Context& ctx, std::span<const Value> args) {
  CutOnDone cut(ctx, conn_->socket());
  auto rows = [&]() -> Result<Rows> {
    if (auto st = Execute(ctx, args); !st) return Fail(st.error());
    return ReadRows();
  }();
  if (cut.fired()) {
    conn_->MarkBroken();
    if (!rows) return Fail(ContextError(ctx).value_or(ContextCanceled()));
  }
  return rows;
}

Result<std::int64_t> Stmt::Exec(const Context& ctx, std::span<const Value> args) {
  CutOnDone cut(ctx, conn_->socket());
  auto n = ExecInner(ctx, args);
  if (cut.fired()) {
    conn_->MarkBroken();
    if (!n) return Fail(ContextError(ctx).value_or(ContextCanceled()));
  }
  return n;
}

Result<std::int64_t> Stmt::ExecInner(const Context& ctx, std::span<const Value> args) {
  if (auto st = Execute(ctx, args); !st) return Fail(st.error());
  auto n = static_cast<std::int64_t>(mysql_stmt_affected_rows(st_));
  // A statement that returned rows anyway: read them so the connection is free.
  if (mysql_stmt_field_count(st_) > 0) {
    auto r = ReadRows();
    if (!r) return Fail(r.error());
    return 0;
  }
  return n;
}

class MyConnector final : public driver::Connector {
 public:
  explicit MyConnector(MysqlDsn d) : d_(std::move(d)) {}

  Result<std::unique_ptr<driver::Conn>> Connect(const Context& ctx) override {
    if (auto err = ContextError(ctx)) return Fail(*err);
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return Fail(Error("mysql: out of memory", ErrorKind::kUnavailable));
    auto conn = std::make_unique<Conn>(m);
    auto limit = d_.timeout;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::seconds>(*dl - Clock::now());
      limit = std::min(limit, std::max(left, std::chrono::seconds(1)));
    }
    unsigned connect_s = static_cast<unsigned>(limit.count());
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
    if (d_.read_timeout.count() > 0) {
      unsigned s = static_cast<unsigned>(d_.read_timeout.count());
      mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s);
    }
    if (d_.write_timeout.count() > 0) {
      unsigned s = static_cast<unsigned>(d_.write_timeout.count());
      mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
    }
    mysql_options(m, MYSQL_SET_CHARSET_NAME, d_.charset.c_str());
    my_bool yes = 1, no = 0;
    switch (d_.tls) {
      case MysqlTls::kFalse:
        break;
      case MysqlTls::kPreferred:
        // Encrypt when the server offers it, without checking its certificate.
        mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        break;
      case MysqlTls::kSkipVerify:
        mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
        break;
      case MysqlTls::kTrue:
        mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
        break;
    }
    const char* host = d_.socket.empty() ? d_.host.c_str() : nullptr;
    const char* socket = d_.socket.empty() ? nullptr : d_.socket.c_str();
    if (mysql_real_connect(m, host, d_.user.c_str(), d_.password.c_str(),
                           d_.database.empty() ? nullptr : d_.database.c_str(), d_.port, socket,
                           CLIENT_FOUND_ROWS) == nullptr) {
      return Fail(DriverError(kDriver, mysql_errno(m), mysql_sqlstate(m), mysql_error(m), true));
    }
    return std::unique_ptr<driver::Conn>(std::move(conn));
  }

 private:
  MysqlDsn d_;
};

}  // namespace

Result<std::unique_ptr<driver::Connector>> NewMysqlConnector(std::string_view dsn) {
  auto d = internal::ParseMysqlDsn(dsn);
  if (!d) return Fail(d.error());
  return std::unique_ptr<driver::Connector>(new MyConnector(std::move(*d)));
}

}  // namespace zv::platform::sql::driver
