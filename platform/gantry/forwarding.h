#pragma once

// What the engine forwards of a request's and a response's header fields:
// hop-by-hop fields (RFC 9110 7.6.1, and those a Connection field names)
// stop at the engine, the proxy's own fields are rewritten (ForwardedFields),
// and the trace context gets a child span. One policy for HTTP/1.1 and
// HTTP/2.

#include <array>
#include <optional>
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

// The lines of every Connection field of `f` as one list: a view of the only
// one, or of `joined`, which holds them together when there are several.
std::string_view ConnectionList(const boost::beast::http::fields& f, std::string& joined);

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

// What sends a trace context to backends: Jaeger's settings when tracing is
// on with it, else null.
const JaegerConfig* TraceContextJaeger(const std::optional<TracingConfig>& tracing);

// Where the fields the engine writes for a forwarded request go: an
// HTTP/1.1 head or an HTTP/2 header block, each in its own form.
class FieldWriter {
 public:
  virtual ~FieldWriter() = default;
  // Starts a field named `name` (a writer may change its letter case) and
  // returns the text its value is appended to, until End.
  virtual std::string& Begin(std::string_view name) = 0;
  virtual void End() = 0;

  // A whole field at once.
  void Add(std::string_view name, std::string_view value);
};

// The engine's forwarded-field policy for one request, the same over
// HTTP/1.1 and HTTP/2: which of the client's fields go on to the backend,
// and the fields the engine writes itself. X-Forwarded-For gets the
// client's address after what the client sent (all its fields, joined);
// X-Forwarded-Host, -Proto (and -Prefix, X-Replaced-Path where a rule
// applies) are the engine's alone; the trace context becomes a child of the
// client's first one; the hop count goes up by one; the frontend's own
// request fields replace the client's, and its removed ones stay out.
// Hop-by-hop fields and Host are the caller's to drop first: each protocol
// has its own (IsHopByHop, IsHopByHopName, ConnectionTokens).
//
// Refers to what its Request's views and pointers and the fields it is
// shown refer to, which must outlive it. Not thread-safe.
class ForwardedFields {
 public:
  struct Request {
    std::string_view client_ip = {};
    std::string_view host = {};              // the authority the client asked for
    bool tls = false;                        // the client came over TLS
    std::string_view forwarded_prefix = {};  // the prefix a rule stripped; empty: none
    bool replaced = false;                   // a rule replaced the path:
    std::string_view original_path = {};     // this one, in X-Replaced-Path
    // Set: a trace context goes in its traceContextHeaderName field.
    const JaegerConfig* jaeger = nullptr;
    std::string_view hop_header = {};  // empty: no hop count
    int hops = 0;                      // the count the request came with
    const std::vector<std::pair<std::string, std::string>>* set_headers = nullptr;
    const std::vector<std::string>* remove_headers = nullptr;
  };

  explicit ForwardedFields(const Request& r);
  // Not copied: what it keeps may be a view of its own text.
  ForwardedFields(const ForwardedFields&) = delete;
  ForwardedFields& operator=(const ForwardedFields&) = delete;

  // Whether the client's field `name` (any case; neither hop-by-hop nor
  // Host) goes on as it is. False for the fields the engine writes or the
  // frontend removes; an X-Forwarded-For value or a trace context is kept
  // for Append.
  bool Forwards(std::string_view name, std::string_view value);

  // Writes the engine's fields, after those the client's that went on.
  void Append(FieldWriter& out) const;

 private:
  // Set or removed by the frontend: never the client's or ours.
  bool Overridden(std::string_view name) const;

  const Request r_;
  const bool custom_;
  std::string_view forwarded_for_;    // the client's fields, as one list
  std::string forwarded_for_joined_;  // holding them, when there are several
  std::string_view trace_;
  bool has_trace_ = false;
};

}  // namespace zv::platform::gantry
