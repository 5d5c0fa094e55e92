// Ending a program's start-up on a failed step.
//
// A failed step does not end the process where it fails: it throws
// StartFailure, which unwinds to the program's main, so that every owner on
// the way stops and joins its threads first. Call DoOrPanicWithMessage only on
// the thread that runs the start-up (the one that returns from main); work on
// other threads hands its failure to that thread instead.
#pragma once

#include <functional>
#include <stdexcept>
#include <string_view>

#include "platform/context/context.h"
#include "platform/context/tasks.h"
#include "platform/core/result.h"

namespace zv::commons::utils::panicutil {

// The exit status of a program whose start-up failed.
inline constexpr int kStartFailureStatus = 2;

// A failed start-up step whose message is already on standard error; what()
// is that message without its line end.
class StartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `fn`; when it fails, writes `message`, ": " and the error's text to
// standard error (the text alone when `message` is empty) and throws
// StartFailure.
void DoOrPanicWithMessage(std::string_view message, const std::function<zv::Status()>& fn);

// Runs a program's start-up `start`. When one of its steps fails, what
// already runs is stopped before the StartFailure goes on: `cancel` ends the
// program's context, `stop_started` stops what `start` built, and `tasks`
// is joined. Other exceptions pass untouched.
void StartOrStop(const std::function<void()>& start, const zv::CancelFunc& cancel,
                 const std::function<void()>& stop_started, zv::TaskOwner& tasks);

// Runs a program's life on the calling thread: 0 once `run` returns, or
// kStartFailureStatus when a StartFailure reached here (its message was
// written where it was thrown).
int ExitStatusOf(const std::function<void()>& run);

}  // namespace zv::commons::utils::panicutil
