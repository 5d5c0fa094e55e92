// The detail every driver attaches to the errors the database or its client
// library reports: which driver, the native error number, the SQLSTATE and the
// database's own message. Callers classify errors from it (duplicate keys,
// missing tables, lost connections) with Error::As<DriverErrorDetail>().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/sql/value.h"

namespace zv::platform::sql {

struct DriverErrorDetail : ErrorDetail {
  std::string driver;       // "sqlite3", "postgres", "mysql", "sqlserver", "oracle"
  std::int64_t native = 0;  // the engine's error number; 0 where it has none (PostgreSQL)
  std::string sqlstate;     // five characters, or empty where the engine has none (SQLite)
  std::string message;      // the database's text
};

// An error whose text is "<driver>: <message>" followed by the native number
// and SQLSTATE where known, carrying a DriverErrorDetail. Kind kUnavailable
// when `connection_lost`.
Error DriverError(std::string_view driver, std::int64_t native, std::string_view sqlstate, std::string_view message,
                  bool connection_lost = false);

// The detail of `err` or of an error it wraps, or nullptr.
inline const DriverErrorDetail* DetailOf(const Error& err) { return err.As<DriverErrorDetail>(); }

// Whether `err` (or an error it wraps) is the database refusing a row whose
// key a unique index already holds, on any engine.
bool IsDuplicateKey(const Error& err);

// Whether `err` (or an error it wraps) may pass when the same work runs again
// in a new transaction: a busy or locked database, a deadlock or
// serialization failure, a lock wait that timed out, too many connections, or
// a lost connection (kind kUnavailable). Bad data, unknown columns and the
// like are not.
bool MayPassOnRetry(const Error& err);

// Refuses (kInvalidArgument) a text argument that holds a NUL character,
// which PostgreSQL cannot store and the others would store only to cut it
// off on reading: one answer on every engine. The message numbers the
// argument from 1.
Status CheckTextArguments(std::span<const Value> args);

}  // namespace zv::platform::sql
