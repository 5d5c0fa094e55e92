// The body of one webhook delivery: the envelope in its fixed order around
// the event's payload, safe inside HTML.
//
// A pure function; safe from any thread.
#pragma once

#include <string>

#include "platform/core/result.h"

namespace zv::event::features::handlers::webhook {

// The body of one delivery: {"domain","event_type","data","zvp_origin"},
// "zvp_origin" left out while `base_url` is empty. `payload` must be a JSON
// object or null; "data" is written again with its keys sorted, integers
// exact, other numbers in the fewest digits that read back as the same
// double ({"z":1.0} as {"z":1}, 1e-7, 1e+21) and <, >, & escaped. A
// payload nested deeper than 10,000 levels is refused.
Result<std::string> BuildBody(const std::string& domain, const std::string& event_type, const std::string& payload,
                              const std::string& base_url);

}  // namespace zv::event::features::handlers::webhook
