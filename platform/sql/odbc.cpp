// SQL Server driver over unixODBC and FreeTDS.
//
// Data source: "sqlserver://user:password@host:port?database=name&...",
// turned into an ODBC connection string with every value braced. Statements
// use "@pN" marks, bound as "?" in the order they appear. Text is sent as
// NVARCHAR unless marked VARCHAR.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/sql/driver.h"
#include "platform/sql/error.h"
#include "platform/sql/odbc_text.h"

namespace zv::platform::sql::driver {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kDriver = "sqlserver";

bool Ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// The first diagnostic record of `handle` as a driver error.
Error Diag(SQLSMALLINT type, SQLHANDLE handle, std::string_view fallback, bool* lost = nullptr) {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR msg[1024] = {0};
  SQLSMALLINT len = 0;
  std::string text(fallback), sqlstate;
  if (handle != SQL_NULL_HANDLE && Ok(SQLGetDiagRec(type, handle, 1, state, &native, msg, sizeof msg, &len))) {
    text.assign(reinterpret_cast<char*>(msg), static_cast<std::size_t>(std::clamp<int>(len, 0, sizeof msg - 1)));
    sqlstate.assign(reinterpret_cast<char*>(state), 5);
  }
  bool gone = sqlstate.starts_with("08");
  if (lost != nullptr) *lost = gone;
  return DriverError(kDriver, native, sqlstate, text, gone);
}

SQLULEN SecondsLeft(const Context& ctx, std::chrono::seconds cap) {
  auto left = cap;
  if (auto d = ctx.Deadline()) left = std::min(left, std::chrono::ceil<std::chrono::seconds>(*d - Clock::now()));
  return static_cast<SQLULEN>(std::max<long long>(left.count(), 1));
}

class Conn;

class Stmt final : public driver::Stmt {
 public:
  Stmt(Conn* conn, SQLHSTMT st, std::vector<std::size_t> order) : conn_(conn), st_(st), order_(std::move(order)) {}
  ~Stmt() override { SQLFreeHandle(SQL_HANDLE_STMT, st_); }
  Result<Rows> Query(const Context& ctx, std::span<const Value> args) override;
  Result<std::int64_t> Exec(const Context& ctx, std::span<const Value> args) override;

 private:
  Status Execute(const Context& ctx, std::span<const Value> args);
  Error StmtError(std::string_view what);
  Result<Rows> ReadRows();
  Conn* conn_;
  SQLHSTMT st_;
  std::vector<std::size_t> order_;
};

class Conn final : public driver::Conn {
 public:
  explicit Conn(SQLHDBC dbc) : dbc_(dbc) {}
  ~Conn() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }
  void MarkBroken() { broken_ = true; }

  Error ConnError(std::string_view what) {
    bool lost = false;
    Error e = Diag(SQL_HANDLE_DBC, dbc_, what, &lost);
    if (lost) broken_ = true;
    return e;
  }

  Result<std::unique_ptr<driver::Stmt>> Prepare(const Context& ctx, std::string_view text) override {
    if (auto err = ContextError(ctx)) return Fail(*err);
    auto rw = internal::RewriteAtParams(text);
    if (!rw) return Fail(rw.error());
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) return Fail(ConnError("cannot allocate a statement"));
    if (!Ok(SQLPrepare(st, reinterpret_cast<SQLCHAR*>(rw->text.data()), static_cast<SQLINTEGER>(rw->text.size())))) {
      bool lost = false;
      Error e = Diag(SQL_HANDLE_STMT, st, "prepare failed", &lost);
      if (lost) broken_ = true;
      SQLFreeHandle(SQL_HANDLE_STMT, st);
      return Fail(e);
    }
    return std::unique_ptr<driver::Stmt>(new Stmt(this, st, std::move(rw->order)));
  }

  Status Begin(const Context& ctx) override {
    if (auto err = ContextError(ctx)) return Fail(*err);
    if (!Ok(SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(SQL_TXN_READ_COMMITTED), 0)) ||
        !Ok(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
      return Fail(ConnError("cannot begin a transaction"));
    }
    in_tx_ = true;
    return zv::Ok();
  }
  Status End(SQLSMALLINT how) {
    if (!in_tx_) return zv::Ok();
    in_tx_ = false;
    bool ended = Ok(SQLEndTran(SQL_HANDLE_DBC, dbc_, how));
    std::optional<Error> err;
    if (!ended) err = ConnError(how == SQL_COMMIT ? "commit failed" : "rollback failed");
    if (!Ok(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0))) {
      broken_ = true;  // its state is unknown now
    }
    if (err) return Fail(*err);
    return zv::Ok();
  }
  Status Commit(const Context&) override { return End(SQL_COMMIT); }
  Status Rollback(const Context&) override { return End(SQL_ROLLBACK); }
  Status Ping(const Context& ctx) override {
    auto st = Prepare(ctx, "SELECT 1");
    if (!st) return Fail(st.error());
    auto r = (*st)->Query(ctx, {});
    if (!r) return Fail(r.error());
    return zv::Ok();
  }
  bool Broken() const override { return broken_; }

 private:
  SQLHDBC dbc_;
  bool broken_ = false;
  bool in_tx_ = false;
};

Error Stmt::StmtError(std::string_view what) {
  bool lost = false;
  Error e = Diag(SQL_HANDLE_STMT, st_, what, &lost);
  if (lost) conn_->MarkBroken();
  return e;
}

Status Stmt::Execute(const Context& ctx, std::span<const Value> args) {
  if (auto err = ContextError(ctx)) return Fail(*err);
  std::size_t most = order_.empty() ? 0 : *std::max_element(order_.begin(), order_.end());
  if (most != args.size()) {
    return Fail(Error(fmt::format("sqlserver: expected {} arguments, got {}", most, args.size()), ErrorKind::kInvalidArgument));
  }
  SQLFreeStmt(st_, SQL_CLOSE);
  SQLFreeStmt(st_, SQL_RESET_PARAMS);
  SQLSetStmtAttr(st_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SecondsLeft(ctx, std::chrono::hours(1))), 0);
  // Storage the driver reads at execution.
  std::vector<SQLBIGINT> ints(order_.size());
  std::vector<double> doubles(order_.size());
  std::vector<SQLLEN> ind(order_.size());
  static char empty[1] = {0};
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const Value& v = args[order_[i] - 1];
    auto pos = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN r = SQL_SUCCESS;
    switch (v.type()) {
      case Value::Type::kNull:
        ind[i] = SQL_NULL_DATA;
        r = SQLBindParameter(st_, pos, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, empty, 0, &ind[i]);
        break;
      case Value::Type::kInt:
        ints[i] = v.int_value();
        r = SQLBindParameter(st_, pos, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[i], 0, nullptr);
        break;
      case Value::Type::kDouble:
        doubles[i] = v.double_value();
        r = SQLBindParameter(st_, pos, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &doubles[i], 0, nullptr);
        break;
      case Value::Type::kText: {
        ind[i] = static_cast<SQLLEN>(v.text().size());
        void* p = v.text().empty() ? empty : const_cast<char*>(v.text().data());
        r = SQLBindParameter(st_, pos, SQL_PARAM_INPUT, SQL_C_CHAR, v.varchar() ? SQL_VARCHAR : SQL_WVARCHAR,
                             std::max<SQLULEN>(v.text().size(), 1), 0, p, ind[i], &ind[i]);
        break;
      }
      case Value::Type::kBytes: {
        ind[i] = static_cast<SQLLEN>(v.bytes().size());
        void* p = v.bytes().empty() ? empty : const_cast<char*>(v.bytes().data());
        r = SQLBindParameter(st_, pos, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, std::max<SQLULEN>(v.bytes().size(), 1),
                             0, p, ind[i], &ind[i]);
        break;
      }
    }
    if (!Ok(r)) return Fail(StmtError("cannot bind an argument"));
  }
  SQLRETURN r = SQLExecute(st_);
  if (!Ok(r) && r != SQL_NO_DATA) return Fail(StmtError("execute failed"));
  return zv::Ok();
}

// Reads one cell by chunks; nullopt for NULL.
Result<std::optional<std::string>> ReadChunks(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT ctype) {
  std::string out;
  char buf[8192];
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN r = SQLGetData(st, col, ctype, buf, sizeof buf, &ind);
    if (r == SQL_NO_DATA) break;
    if (!Ok(r)) return Fail(Diag(SQL_HANDLE_STMT, st, "cannot read a value"));
    if (ind == SQL_NULL_DATA) return std::optional<std::string>();
    std::size_t room = sizeof buf - (ctype == SQL_C_CHAR ? 1 : 0);
    std::size_t got = ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room ? room : static_cast<std::size_t>(ind);
    out.append(buf, got);
    if (r == SQL_SUCCESS) break;
  }
  return std::optional<std::string>(std::move(out));
}

Result<Rows> Stmt::ReadRows() {
  SQLSMALLINT ncols = 0;
  if (!Ok(SQLNumResultCols(st_, &ncols))) return Fail(StmtError("cannot count columns"));
  std::vector<std::string> names;
  std::vector<SQLSMALLINT> types;
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(ncols); ++c) {
    SQLCHAR name[256] = {0};
    SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!Ok(SQLDescribeCol(st_, c, name, sizeof name, &len, &type, &size, &digits, &nullable))) {
      return Fail(StmtError("cannot describe a column"));
    }
    names.emplace_back(reinterpret_cast<char*>(name), static_cast<std::size_t>(std::clamp<int>(len, 0, 255)));
    types.push_back(type);
  }
  Rows rows(std::move(names));
  for (;;) {
    SQLRETURN r = SQLFetch(st_);
    if (r == SQL_NO_DATA) break;
    if (!Ok(r)) return Fail(StmtError("fetch failed"));
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(ncols); ++c) {
      switch (types[c - 1]) {
        case SQL_BIT:
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT: {
          SQLBIGINT v = 0;
          SQLLEN ind = 0;
          if (!Ok(SQLGetData(st_, c, SQL_C_SBIGINT, &v, 0, &ind))) return Fail(StmtError("cannot read a value"));
          if (ind == SQL_NULL_DATA) {
            rows.Append(nullptr);
          } else {
            rows.Append(static_cast<long long>(v));
          }
          break;
        }
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE: {
          double v = 0;
          SQLLEN ind = 0;
          if (!Ok(SQLGetData(st_, c, SQL_C_DOUBLE, &v, 0, &ind))) return Fail(StmtError("cannot read a value"));
          if (ind == SQL_NULL_DATA) {
            rows.Append(nullptr);
          } else {
            rows.Append(v);
          }
          break;
        }
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY: {
          auto v = ReadChunks(st_, c, SQL_C_BINARY);
          if (!v) return Fail(v.error());
          if (*v) {
            rows.Append(sql::Bytes{std::move(**v)});
          } else {
            rows.Append(nullptr);
          }
          break;
        }
        default: {
          auto v = ReadChunks(st_, c, SQL_C_CHAR);
          if (!v) return Fail(v.error());
          if (*v) {
            rows.Append(std::move(**v));
          } else {
            rows.Append(nullptr);
          }
        }
      }
    }
  }
  while (Ok(SQLMoreResults(st_))) {
  }
  SQLFreeStmt(st_, SQL_CLOSE);
  return rows;
}

Result<Rows> Stmt::Query(const Context& ctx, std::span<const Value> args) {
  if (auto st = Execute(ctx, args); !st) return Fail(st.error());
  return ReadRows();
}

Result<std::int64_t> Stmt::Exec(const Context& ctx, std::span<const Value> args) {
  if (auto st = Execute(ctx, args); !st) return Fail(st.error());
  SQLLEN n = 0;
  if (!Ok(SQLRowCount(st_, &n))) return Fail(StmtError("cannot read the row count"));
  while (Ok(SQLMoreResults(st_))) {
  }
  SQLFreeStmt(st_, SQL_CLOSE);
  return static_cast<std::int64_t>(n < 0 ? 0 : n);
}

class OdbcConnector final : public driver::Connector {
 public:
  explicit OdbcConnector(std::string conn_str) : conn_str_(std::move(conn_str)) {}
  ~OdbcConnector() override {
    if (env_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  Result<std::unique_ptr<driver::Conn>> Connect(const Context& ctx) override {
    if (auto err = ContextError(ctx)) return Fail(*err);
    {
      std::lock_guard lock(mu_);
      if (env_ == SQL_NULL_HENV) {
        if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)) ||
            !Ok(SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
          return Fail(Error("sqlserver: cannot set up ODBC", ErrorKind::kUnavailable));
        }
      }
    }
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc))) return Fail(Diag(SQL_HANDLE_ENV, env_, "cannot allocate a connection"));
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SecondsLeft(ctx, std::chrono::seconds(30))), 0);
    SQLRETURN r = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(conn_str_.data()),
                                   static_cast<SQLSMALLINT>(conn_str_.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!Ok(r)) {
      bool lost = false;
      Error e = Diag(SQL_HANDLE_DBC, dbc, "cannot connect", &lost);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return Fail(e.WithKind(ErrorKind::kUnavailable));
    }
    return std::unique_ptr<driver::Conn>(new Conn(dbc));
  }

 private:
  std::string conn_str_;
  std::mutex mu_;
  SQLHENV env_ = SQL_NULL_HENV;  // guarded by mu_ until set
};

}  // namespace

Result<std::unique_ptr<driver::Connector>> NewOdbcConnector(std::string_view dsn) {
  auto s = internal::OdbcConnectionString(dsn);
  if (!s) return Fail(s.error());
  return std::unique_ptr<driver::Connector>(new OdbcConnector(std::move(*s)));
}

}  // namespace zv::platform::sql::driver
