// Observed drivers: a driver name that opens connections of another driver
// and tells an observer about every query and execution run on them, with
// the caller's context. Statements of the plain drivers are never observed,
// so they pay nothing for it.
//
// Registration is safe from any thread; register before opening a DB with
// the name (a DB keeps the observer it was opened with).
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::platform::sql {

enum class StatementKind { kQuery, kExec };

// One statement run on a connection of an observed driver.
struct StatementEvent {
  std::string_view text;  // the statement as the caller wrote it
  StatementKind kind;     // kQuery for Query and QueryInto, kExec for Exec
  std::chrono::nanoseconds duration;  // preparing (on first use) and running
  bool failed;
};

// Called on the caller's thread once the statement has run, with the
// context the caller passed. Must not throw; runs on every statement, so it
// should be quick.
using StatementObserver = std::function<void(const Context& ctx, const StatementEvent& event)>;

// Makes `name` a driver that opens `base_name`'s connections and reports
// their statements to `observer`. Fails with kInvalidArgument for an empty
// name or observer, a name taken by a plain driver, or a base that is not a
// plain driver. Registering a name again replaces its base and observer for
// the DBs opened afterwards.
Status RegisterObservedDriver(std::string_view name, std::string_view base_name, StatementObserver observer);

}  // namespace zv::platform::sql
