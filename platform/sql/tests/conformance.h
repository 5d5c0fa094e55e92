// One suite run against every engine: each test binary defines TheBackend()
// for its engine and links conformance.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/sql/db.h"

namespace zv::platform::sql::testing {

struct Backend {
  std::string driver;
  // A data source of a fresh, empty database.
  std::function<std::string()> new_dsn;
  // The n-th (1-based) placeholder.
  std::function<std::string(int)> ph;
  std::string bigint = "BIGINT";
  std::string real = "DOUBLE PRECISION";
  std::string text = "TEXT";
  std::string key_text = "VARCHAR(200)";
  std::string blob = "BLOB";
  // True when a duplicate key error carries the engine's own code.
  std::function<bool(const DriverErrorDetail&)> is_duplicate;
  // Whether a transaction may read while another one writes (SQLite's
  // writer locks out readers of its transaction).
  bool concurrent_tx_reads = true;
  // A statement that runs for far longer than a test waits.
  std::string long_query;
};

const Backend& TheBackend();

// Opens a pool on a fresh database; fails the test when it cannot.
std::unique_ptr<DB> OpenFresh();

// A context that ends after `seconds`, owning its cancel function.
struct TimedContext {
  explicit TimedContext(int seconds = 60);
  explicit TimedContext(std::pair<Context, CancelFunc> p) : ctx(std::move(p.first)), cancel(std::move(p.second)) {}
  ~TimedContext() { cancel(); }
  Context ctx;
  CancelFunc cancel;
};

}  // namespace zv::platform::sql::testing
