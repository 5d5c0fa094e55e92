// The general path for an event's payload as a body's "data": nlohmann
// reads it into its document (objects as std::map: keys sorted by their
// bytes, the last of equal keys kept; integers exact) and the document is
// written compactly, numbers read as doubles by FloatText, strings by the
// platform's JSON string writer. The writer walks the document with a
// stack of its own, so a deep payload costs no recursion; the caller bounds
// the depth before parsing.
//
// A pure function; safe from any thread.
#pragma once

#include <string>

#include "platform/core/result.h"

namespace zv::event::features::handlers::webhook {

// The payload so written. Fails (kInvalidArgument) with
// "cannot decode the event payload: <parser's text>" when it does not parse,
// and "json: cannot unmarshal <type> into a JSON object" when it is neither
// an object nor null.
Result<std::string> PayloadText(const std::string& payload);

}  // namespace zv::event::features::handlers::webhook
