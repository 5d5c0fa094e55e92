// The fast path for an event's payload as a body's "data", without the JSON
// library: objects, arrays, true/false/null, integers of up to 18 digits and
// strings of printable ASCII without escapes, nested at most 32 deep. Such
// text comes out as the general path (payload_json.h) would write it: keys
// sorted by their bytes, the last of equal keys kept, no spaces.
//
// Keeps a little room per thread between calls; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv::event::features::handlers::webhook {

// Appends the canonical text of `payload` (an object or null) to `out` and
// returns true; `saw_html_special` is set when a string of it holds <, > or
// &. Returns false with `out` as it was for anything else (a float, an
// escape, other bytes, deeper nesting, a syntax error): the caller takes
// the general path, which also gives the error.
bool AppendPlainPayload(std::string& out, std::string_view payload, bool& saw_html_special);

}  // namespace zv::event::features::handlers::webhook
