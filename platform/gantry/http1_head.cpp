// The header block of a request forwarded over HTTP/1.1, written in one
// piece (with a small body already read whole).

#include <utility>

#include <boost/beast/http.hpp>

#include "platform/gantry/field_list.h"
#include "platform/gantry/forwarding.h"
#include "platform/gantry/http1_wire.h"
#include "platform/gantry/session.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The engine's own fields, written into the head as they come.
class HeadFields final : public FieldWriter {
 public:
  explicit HeadFields(std::string& out) : out_(out) {}
  std::string& Begin(std::string_view name) override {
    out_.append(name).append(": ");
    return out_;
  }
  void End() override { out_.append("\r\n"); }

 private:
  std::string& out_;
};

}  // namespace

void Session::BuildHead(Exchange& x) {
  auto& req = x.req;
  const CompiledFrontend& fe = *x.fe;
  const ServerRt& server = *x.server;
  x.req_chunked = x.parser.chunked();
  x.has_body = !x.parser.is_done();
  // The fields this head depends on, each at its first place, in one pass
  // over the few fields rather than a lookup each.
  std::string_view expect, conn_value, upgrade_value;
  std::string conn_joined;  // several Connection lines, together
  bool has_expect = false, has_upgrade = false;
  for (const auto& f : req) {
    switch (f.name()) {
      case http::field::expect:
        if (!std::exchange(has_expect, true)) expect = Sv(f.value());
        break;
      case http::field::connection:  // every line of it: each may name fields
        JoinListLine(conn_value, Sv(f.value()), conn_joined);
        break;
      case http::field::upgrade:
        if (!std::exchange(has_upgrade, true)) upgrade_value = Sv(f.value());
        break;
      default:
        break;
    }
  }
  x.expect_continue = zv::platform::strings::EqualFoldAscii(expect, "100-continue");
  const ConnectionTokens conn_tokens(conn_value);
  x.upgrade = conn_tokens.upgrade && !upgrade_value.empty();
  const std::string_view original_host = x.host;
  ForwardedFields forwarded({.client_ip = client_ip,
                             .host = original_host,
                             .tls = ep.tls != nullptr,
                             .forwarded_prefix = x.match.forwarded_prefix,
                             .replaced = x.match.replaced,
                             .original_path = x.path,
                             .jaeger = TraceContextJaeger(srv.global.tracing),
                             .hop_header = srv.options.hop_header,
                             .hops = x.hops,
                             .set_headers = &fe.set_headers,
                             .remove_headers = &fe.remove_headers});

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
    if (!forwarded.Forwards(n, Sv(f.value()))) continue;
    AppendField(out, n, Sv(f.value()));
  }
  HeadFields ours(out);
  forwarded.Append(ours);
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
