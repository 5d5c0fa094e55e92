// Ordered write steps, and the check of a value received from an
// asynchronous sub-table read.
//
// Stateless functions; safe from any thread.
#pragma once

#include <functional>
#include <span>
#include <utility>

#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::util::tasks {

// One step: whether to go on, or an error.
using Task = std::function<Result<bool>()>;

// Runs `tasks` in order until one returns false or an error, which is then
// the result; true when all returned true.
Result<bool> RunAllSync(const zv::Context& ctx, std::span<const Task> tasks);

// For a value taken from a result queue: `apply`'s error when `matched`
// (the value is of the expected result record), otherwise the error
// "channel return value is not as expected".
Status ValidateChanResult(bool matched, const std::function<Status()>& apply);

}  // namespace zv::metadata::util::tasks
