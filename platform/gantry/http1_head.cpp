// The header block of a request forwarded over HTTP/1.1, written in one
// piece (with a small body already read whole).

#include <utility>

#include <boost/beast/http.hpp>

#include "platform/gantry/forwarding.h"
#include "platform/gantry/http1_wire.h"
#include "platform/gantry/session.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace beast = boost::beast;
namespace http = beast::http;

void Session::BuildHead(Exchange& x) {
  auto& req = x.req;
  const CompiledFrontend& fe = *x.fe;
  const ServerRt& server = *x.server;
  x.req_chunked = x.parser.chunked();
  x.has_body = !x.parser.is_done();
  const auto& tracing = srv.global.tracing;
  const std::string* trace_name = tracing && tracing->backend == "jaeger" && tracing->jaeger
                                      ? &tracing->jaeger->traceContextHeaderName
                                      : nullptr;
  // The fields this head depends on, each at its first place, in one pass
  // over the few fields rather than a lookup each.
  std::string_view expect, conn_value, upgrade_value, trace_value;
  bool has_expect = false, has_conn = false, has_upgrade = false, has_trace = false;
  for (const auto& f : req) {
    switch (f.name()) {
      case http::field::expect:
        if (!std::exchange(has_expect, true)) expect = Sv(f.value());
        break;
      case http::field::connection:
        if (!std::exchange(has_conn, true)) conn_value = Sv(f.value());
        break;
      case http::field::upgrade:
        if (!std::exchange(has_upgrade, true)) upgrade_value = Sv(f.value());
        break;
      default:
        break;
    }
    if (trace_name && !has_trace && zv::platform::strings::EqualFoldAscii(Sv(f.name_string()), *trace_name)) {
      has_trace = true;
      trace_value = Sv(f.value());
    }
  }
  x.expect_continue = zv::platform::strings::EqualFoldAscii(expect, "100-continue");
  const ConnectionTokens conn_tokens(conn_value);
  x.upgrade = conn_tokens.upgrade && !upgrade_value.empty();
  const bool custom = !fe.set_headers.empty() || !fe.remove_headers.empty();
  auto overridden = [&](std::string_view name) {
    return custom && (NamedIn(name, fe.remove_headers) || NamedIn(name, fe.set_headers));
  };
  const std::string_view original_host = x.host;
  std::string_view xff;

  out.clear();
  out.append(Sv(req.method_string()));
  out.push_back(' ');
  if (x.match.rewritten) {
    out.append(x.match.path);
    out.append(x.target.substr(x.path.size()));
  } else {
    out.append(x.target);
  }
  out.append(" HTTP/1.1\r\n");
  const std::string_view host = fe.pass_host_header ? original_host : std::string_view(server.host_port);
  if (!host.empty()) AppendField(out, "Host", host);
  for (const auto& f : req) {
    const http::field name = f.name();
    // Content-Length goes once, as the parser read it (duplicates collapsed).
    if (name == http::field::host || name == http::field::expect || name == http::field::content_length ||
        IsHopByHop(name)) {
      continue;
    }
    const std::string_view n = Sv(f.name_string());
    if (conn_tokens.count && conn_tokens.Names(n, conn_value)) continue;
    if (name == http::field::unknown) {
      if (zv::platform::strings::EqualFoldAscii(n, "X-Forwarded-For")) {
        xff = Sv(f.value());
        continue;
      }
      if (zv::platform::strings::EqualFoldAscii(n, "X-Forwarded-Host") || zv::platform::strings::EqualFoldAscii(n, "X-Forwarded-Proto")) continue;
      if (!x.match.forwarded_prefix.empty() && zv::platform::strings::EqualFoldAscii(n, "X-Forwarded-Prefix")) continue;
      if (x.match.replaced && zv::platform::strings::EqualFoldAscii(n, "X-Replaced-Path")) continue;
      if (trace_name && zv::platform::strings::EqualFoldAscii(n, *trace_name)) continue;
      if (!srv.options.hop_header.empty() && zv::platform::strings::EqualFoldAscii(n, srv.options.hop_header)) continue;
    }
    if (overridden(n)) continue;
    AppendField(out, n, Sv(f.value()));
  }
  if (!x.match.forwarded_prefix.empty() && !overridden("X-Forwarded-Prefix")) {
    AppendField(out, "X-Forwarded-Prefix", x.match.forwarded_prefix);
  }
  if (x.match.replaced && !overridden("X-Replaced-Path")) AppendField(out, "X-Replaced-Path", x.path);
  if (!overridden("X-Forwarded-For")) {
    out.append("X-Forwarded-For: ");
    if (!xff.empty()) {
      out.append(xff);
      out.append(", ");
    }
    out.append(client_ip);
    out.append("\r\n");
  }
  if (!overridden("X-Forwarded-Host")) AppendField(out, "X-Forwarded-Host", original_host);
  if (!overridden("X-Forwarded-Proto")) AppendField(out, "X-Forwarded-Proto", ep.tls ? "https" : "http");
  if (trace_name && !overridden(*trace_name)) {
    out.append(*trace_name);
    out.append(": ");
    AppendTraceContext(out, trace_value, *tracing->jaeger);
    out.append("\r\n");
  }
  for (const auto& [h, v] : fe.set_headers) {
    if (!zv::platform::strings::EqualFoldAscii(h, "Host")) AppendField(out, h, v);
  }
  if (!srv.options.hop_header.empty()) AppendField(out, srv.options.hop_header, std::to_string(x.hops + 1));
  if (x.req_chunked) out.append("Transfer-Encoding: chunked\r\n");
  else if (x.parser.content_length()) AppendField(out, "Content-Length", std::to_string(*x.parser.content_length()));
  if (x.upgrade) {
    out.append("Connection: Upgrade\r\n");
    AppendField(out, "Upgrade", upgrade_value);
  }
  out.append("\r\n");

  // A body of known length is relayed as raw bytes; one already read whole
  // and small goes in the same write as the header.
  if (!x.req_chunked && x.parser.content_length()) x.req_length = *x.parser.content_length();
  x.req_left = x.has_body && x.req_length ? *x.req_length : 0;
  if (x.req_left > 0 && x.req_left <= buffer.size() && x.req_left <= 64 * 1024 && !x.expect_continue) {
    const char* data = static_cast<const char*>(buffer.data().data());
    out.append(data, x.req_left);
    buffer.consume(x.req_left);
    x.rec.request_size = x.req_left;
    x.body_started = true;
    x.req_left = 0;
  }
  x.body_in_header = x.has_body && x.req_length && x.req_left == 0;
}

}  // namespace zv::platform::gantry
