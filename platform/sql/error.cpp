#include "platform/sql/error.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace zv::platform::sql {

Error DriverError(std::string_view driver, std::int64_t native, std::string_view sqlstate, std::string_view message,
                  bool connection_lost) {
  auto d = std::make_shared<DriverErrorDetail>();
  d->driver = driver;
  d->native = native;
  d->sqlstate = sqlstate;
  d->message = message;
  std::string text = fmt::format("{}: {}", driver, message);
  if (native != 0 && !sqlstate.empty()) {
    text += fmt::format(" (error {}, SQLSTATE {})", native, sqlstate);
  } else if (native != 0) {
    text += fmt::format(" (error {})", native);
  } else if (!sqlstate.empty()) {
    text += fmt::format(" (SQLSTATE {})", sqlstate);
  }
  return Error(std::move(text), connection_lost ? ErrorKind::kUnavailable : ErrorKind::kUnknown).WithDetail(std::move(d));
}

namespace {

bool NativeIn(const DriverErrorDetail& d, std::initializer_list<std::int64_t> codes) {
  return std::find(codes.begin(), codes.end(), d.native) != codes.end();
}

bool StateIn(const DriverErrorDetail& d, std::initializer_list<std::string_view> states) {
  return std::find(states.begin(), states.end(), std::string_view(d.sqlstate)) != states.end();
}

}  // namespace

bool IsDuplicateKey(const Error& err) {
  const DriverErrorDetail* d = DetailOf(err);
  if (d == nullptr) return false;
  if (d->driver == "sqlite3") return NativeIn(*d, {1555, 2067});  // PRIMARYKEY, UNIQUE
  if (d->driver == "mysql") return NativeIn(*d, {1062, 1586});
  if (d->driver == "sqlserver") return NativeIn(*d, {2601, 2627});
  if (d->driver == "oracle") return NativeIn(*d, {1}) || d->message.starts_with("ORA-00001");
  return d->sqlstate == "23505";  // PostgreSQL and ODBC's SQLSTATE
}

bool MayPassOnRetry(const Error& err) {
  if (err.Is(ErrorKind::kUnavailable)) return true;
  const DriverErrorDetail* d = DetailOf(err);
  if (d == nullptr) return false;
  if (d->driver == "sqlite3") {
    const std::int64_t primary = d->native & 0xff;
    return primary == 5 || primary == 6;  // SQLITE_BUSY, SQLITE_LOCKED
  }
  if (d->driver == "mysql") {
    // Deadlock, lock wait timeout, too many connections, server gone or lost.
    return NativeIn(*d, {1205, 1213, 1040, 2006, 2013}) || StateIn(*d, {"40001"});
  }
  if (d->driver == "sqlserver") return NativeIn(*d, {1205, 1222}) || d->sqlstate.starts_with("08");
  if (d->driver == "oracle") {
    return NativeIn(*d, {60, 8177, 3113, 3114}) || d->message.starts_with("ORA-00060") ||
           d->message.starts_with("ORA-08177");
  }
  // PostgreSQL: serialization failure, deadlock, lock not available, too
  // many connections, shutting down, and the connection class.
  return StateIn(*d, {"40001", "40P01", "55P03", "53300", "57P01", "57P02", "57P03"}) || d->sqlstate.starts_with("08");
}

Status CheckTextArguments(std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    if (v.type() != Value::Type::kText) continue;
    const std::string& t = v.text();
    if (std::memchr(t.data(), '\0', t.size()) != nullptr) {
      return Fail(Error(fmt::format("text argument {} holds a NUL character, which the database cannot store", i + 1),
                        ErrorKind::kInvalidArgument));
    }
  }
  return Ok();
}

}  // namespace zv::platform::sql
