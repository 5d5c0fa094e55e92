// The error chains of the metadata REST answers: a wrap records the call
// stack where it happened, a permanent mark tells the retry loop to stop, and
// UnWrapErrors renders a chain for the "message" member at the caller's
// "trace" level.
//
// Errors are values (zv::Error); the functions here keep no state and are
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace zv::metadata::frame {

// How much of an error the "message" member shows.
enum class TraceLevel { kDisabled, kInfo, kError, kDebug };

// The "trace" query value to its level, compared exactly: "disabled",
// "error", "debug"; anything else (also none) is info.
TraceLevel TraceLevelOf(std::string_view value);

// `message`, ": " and the cause's text (the message alone without a cause),
// with the call stack of this call recorded.
Error WrapErrors(const std::optional<Error>& cause, std::string message);

// The same text, marked so that the transaction modes do not try again. It
// records no stack and is its own root cause.
Error Permanent(const Error& err);
// Whether `err` carries the permanent mark.
bool IsPermanent(const Error& err);

// The frames recorded by a wrap, innermost call first (frame 0 is the wrap
// itself); empty for an error that recorded none.
struct StackFrame {
  std::string function;  // full name; "unknown" when it cannot be resolved
  std::string location;  // the object file and offset
};
std::vector<StackFrame> RecordedStack(const Error& err);

// The "message" member: nothing (disabled); the chain's text (info); the
// text, " : ", the root cause and the short name of the fourth recorded
// frame in brackets (error); the text, "\n, Stacktrace: " and the detailed
// form (debug).
std::string UnWrapErrors(const Error& err, TraceLevel level);

// The chain from the innermost error outwards, each message followed by its
// recorded frames (function, then a tab and the location); a permanent error
// shows its text alone.
std::string DetailedForm(const Error& err);

}  // namespace zv::metadata::frame
