#pragma once

// What the engine forwards of a request's and a response's header fields:
// hop-by-hop fields (RFC 9110 7.6.1, and those a Connection field names)
// stop at the engine, the proxy's own fields are rewritten, and the trace
// context gets a child span. One policy for HTTP/1.1 and HTTP/2.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include "platform/gantry/config.h"
#include "platform/http/hop_by_hop.h"

namespace zv::platform::gantry {

// Whether a well-known field is hop-by-hop.
bool IsHopByHop(boost::beast::http::field f);
// The same for a field name in any case (HTTP/2 names are lower case).
using platform::http::IsHopByHopName;

// Removes the hop-by-hop fields, those named in Connection included.
void RemoveHopByHop(boost::beast::http::fields& f);

// The tokens of a Connection header: more hop-by-hop header names.
struct ConnectionTokens {
  std::array<std::string_view, 8> names;
  size_t count = 0;
  bool upgrade = false;
  bool extra = false;  // more names than fit; the rest is checked slowly

  explicit ConnectionTokens(std::string_view value);
  // Whether `name` is among the tokens of `raw` (the value parsed).
  bool Names(std::string_view name, std::string_view raw) const;
};

// Case-insensitive membership.
bool NamedIn(std::string_view name, const std::vector<std::string>& names);
bool NamedIn(std::string_view name, const std::vector<std::pair<std::string, std::string>>& pairs);

// The trace-context header for the backend: a child span of the caller's
// span in the caller's trace, or a new trace.
std::string NextTraceContext(std::string_view current, const JaegerConfig& jaeger);
// The same, appended to `out`.
void AppendTraceContext(std::string& out, std::string_view current, const JaegerConfig& jaeger);

// A random non-zero id.
uint64_t RandomId();

}  // namespace zv::platform::gantry
