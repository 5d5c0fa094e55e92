// Observed drivers: connectors, connections and statements that forward to
// a plain driver's and report each statement run through them.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/sql/observed_driver.h"
#include "platform/sql/observer.h"

namespace zv::platform::sql {
namespace driver {
namespace {

using Clock = std::chrono::steady_clock;
using SharedObserver = std::shared_ptr<const StatementObserver>;

// A statement prepared on the base connection when it first runs, so that a
// statement the database refuses to prepare is reported like one that fails
// to run. The pool drops a statement whose call failed, this one included.
class ObservedStmt final : public Stmt {
 public:
  ObservedStmt(Conn& base, std::string_view text, SharedObserver observer)
      : base_(base), text_(text), observer_(std::move(observer)) {}

  Result<Rows> Query(const Context& ctx, std::span<const Value> args) override {
    return Observe<Rows>(ctx, StatementKind::kQuery, [&](Stmt& s) { return s.Query(ctx, args); });
  }
  Result<std::int64_t> Exec(const Context& ctx, std::span<const Value> args) override {
    return Observe<std::int64_t>(ctx, StatementKind::kExec, [&](Stmt& s) { return s.Exec(ctx, args); });
  }
  Status QueryInto(const Context& ctx, std::span<const Value> args, RowSink& sink) override {
    return Observe<void>(ctx, StatementKind::kQuery, [&](Stmt& s) { return s.QueryInto(ctx, args, sink); });
  }

 private:
  template <class T, class Fn>
  Result<T> Observe(const Context& ctx, StatementKind kind, Fn run) {
    auto start = Clock::now();
    Result<T> out = RunPrepared<T>(ctx, run);
    StatementEvent event{text_, kind, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start),
                         !out.has_value()};
    (*observer_)(ctx, event);
    return out;
  }

  template <class T, class Fn>
  Result<T> RunPrepared(const Context& ctx, Fn& run) {
    if (stmt_ == nullptr) {
      auto prepared = base_.Prepare(ctx, text_);
      if (!prepared) return Fail(prepared.error());
      stmt_ = std::move(*prepared);
    }
    return run(*stmt_);
  }

  Conn& base_;  // outlives its statements: the pool drops them first
  const std::string text_;
  const SharedObserver observer_;
  std::unique_ptr<Stmt> stmt_;
};

class ObservedConn final : public Conn {
 public:
  ObservedConn(std::unique_ptr<Conn> base, SharedObserver observer)
      : base_(std::move(base)), observer_(std::move(observer)) {}

  Result<std::unique_ptr<Stmt>> Prepare(const Context&, std::string_view text) override {
    return std::make_unique<ObservedStmt>(*base_, text, observer_);
  }
  Status Begin(const Context& ctx) override { return base_->Begin(ctx); }
  Status Commit(const Context& ctx) override { return base_->Commit(ctx); }
  Status Rollback(const Context& ctx) override { return base_->Rollback(ctx); }
  Status Ping(const Context& ctx) override { return base_->Ping(ctx); }
  bool Broken() const override { return base_->Broken(); }
  bool StillAlive() override { return base_->StillAlive(); }

 private:
  std::unique_ptr<Conn> base_;
  SharedObserver observer_;
};

class ObservedConnector final : public Connector {
 public:
  ObservedConnector(std::unique_ptr<Connector> base, SharedObserver observer)
      : base_(std::move(base)), observer_(std::move(observer)) {}

  Result<std::unique_ptr<Conn>> Connect(const Context& ctx) override {
    auto conn = base_->Connect(ctx);
    if (!conn) return Fail(conn.error());
    return std::unique_ptr<Conn>(std::make_unique<ObservedConn>(std::move(*conn), observer_));
  }

 private:
  std::unique_ptr<Connector> base_;
  SharedObserver observer_;
};

struct Registration {
  ConnectorFactory base;
  SharedObserver observer;
};

// The observed drivers by name; a handful, registered at start-up.
class Registry {
 public:
  static Registry& Get() {
    static Registry registry;  // once per process, like the plain drivers' table
    return registry;
  }
  void Put(std::string_view name, Registration r) {
    std::lock_guard lock(mu_);
    by_name_.insert_or_assign(std::string(name), std::move(r));
  }
  std::optional<Registration> Find(std::string_view name) const {
    std::lock_guard lock(mu_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Registration, std::less<>> by_name_;  // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<Connector>> NewObservedConnector(std::string_view name, std::string_view dsn) {
  std::optional<Registration> r = Registry::Get().Find(name);
  if (!r) return Fail(UnknownDriver(name));
  auto base = r->base(dsn);
  if (!base) return Fail(base.error());
  return std::unique_ptr<Connector>(std::make_unique<ObservedConnector>(std::move(*base), std::move(r->observer)));
}

}  // namespace driver

Status RegisterObservedDriver(std::string_view name, std::string_view base_name, StatementObserver observer) {
  auto refuse = [](std::string text) { return Fail(Error(std::move(text), ErrorKind::kInvalidArgument)); };
  if (name.empty()) return refuse("sql: an observed driver needs a name");
  if (!observer) return refuse(fmt::format("sql: observed driver \"{}\" needs an observer", name));
  if (driver::PlainDriver(name) != nullptr) {
    return refuse(fmt::format("sql: driver \"{}\" is a plain driver and cannot be observed under its own name", name));
  }
  driver::ConnectorFactory base = driver::PlainDriver(base_name);
  if (base == nullptr) return Fail(driver::UnknownDriver(base_name));
  driver::Registry::Get().Put(name, {base, std::make_shared<const StatementObserver>(std::move(observer))});
  return Ok();
}

}  // namespace zv::platform::sql
