// An HTTP/1.1 request, step by step: internal route or match, pick, then
// forward (HTTP/1.1 or HTTP/2 upstream), answer and log.

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "platform/gantry/http1_checks.h"
#include "platform/gantry/http1_wire.h"
#include "platform/gantry/observed.h"
#include "platform/gantry/session.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace {

// The fields Serve reads, each at its first place (where a lookup by name
// would find it), in one pass over the few fields rather than a tree
// lookup each.
struct ServeFields {
  std::string_view host, content_type;
};

ServeFields FindServeFields(const http::fields& req) {
  ServeFields out;
  bool has_host = false, has_type = false;
  for (const auto& f : req) {
    if (f.name() == http::field::host && !std::exchange(has_host, true)) out.host = Sv(f.value());
    if (f.name() == http::field::content_type && !std::exchange(has_type, true)) out.content_type = Sv(f.value());
  }
  return out;
}

}  // namespace

awaitable<bool> Session::Serve(RequestParser& parser) {
  PooledExchange pooled(worker, parser);
  Exchange& x = *pooled;
  x.version = x.req.version();
  const ServeFields fields = FindServeFields(x.req);
  // From the parser's flags: "close" in any Connection field ends the connection.
  x.keep_alive = parser.keep_alive() && !srv.stopping.load(std::memory_order_relaxed);
  x.target = Sv(x.req.target());
  x.host = fields.host;
  const std::string_view type = fields.content_type;
  x.relay_timeouts = !(type.size() >= 16 && zv::platform::strings::EqualFoldAscii(type.substr(0, 16), "application/grpc"));
  worker.requests.fetch_add(1, std::memory_order_relaxed);
  if (bool keep = false; !co_await Admit(x, keep)) co_return keep;
  x.path = x.target.substr(0, x.target.find('?'));
  answered = 0;
  ObservedRequest observed(srv.observer, {ep.name, Sv(x.req.method_string()), x.path}, &answered);

  if (ep.router && !ep.router->empty()) {
    auto found = ep.router->Find(Sv(x.req.method_string()), x.path);
    if (found.handler || found.method_mismatch) co_return co_await ServeInternal(parser, found);
  }
  Begin(x);
  if (!srv.options.hop_header.empty()) {
    const auto hops = HopCount(x.req, srv.options.hop_header);
    if (!hops) co_return co_await Refuse(x, "a hop count that is not a number");
    if (*hops >= srv.options.max_hops) co_return co_await Answer(x, 508, "Loop Detected");
    x.hops = *hops;
  }
  if (!MatchRoute(x)) co_return co_await Answer(x, 404, "404 page not found\n");
  x.server = x.backend->Pick();
  if (!x.server) co_return co_await Answer(x, 503, "Service Unavailable");
  if (x.logging) {
    x.rec.backend_url = x.server->url;
    x.rec.backend_addr = x.server->host_port;
  }
  const std::string_view scheme = x.server->scheme;
  if (scheme == "h2c") co_return co_await ForwardH2(x);
  if (scheme != "http" && scheme != "https") {
    srv.Log(LogLevel::kError, "backend " + x.backend->name + ": scheme '" + x.server->scheme + "' is not served");
    co_return co_await Answer(x, 502, "Bad Gateway");
  }
  BuildHead(x);
  // A chunked body is checked before anything of it goes upstream, as far as
  // its first piece goes.
  if (x.req_chunked && x.has_body && !x.expect_continue) {
    if (auto ec = co_await ReadBodyPiece(parser, x.prefetched); ec) {
      if (BadBody(ec)) co_return co_await Refuse(x, "a malformed chunked body");
      co_return false;
    }
  }
  upstream_since = SteadyClock::now();
  if (auto ec = co_await AcquireUpstream(x); ec) co_return co_await Fail(x, ec);
  // The client waits for our go-ahead before sending its body.
  if (x.expect_continue && x.has_body) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kContinue), asio::as_tuple(use_awaitable));
    if (ec) co_return false;
  }
  switch (co_await SendRequest(x)) {
    case Sent::kOk:
      break;
    case Sent::kClientGone:
      co_return false;
    case Sent::kBadRequest:
      co_return co_await Refuse(x, "a malformed chunked body");
    case Sent::kFailed:
      co_return co_await Fail(x, x.up_ec);
  }
  co_return co_await RelayResponse(x);
}

awaitable<bool> Session::Admit(Exchange& x, bool& keep) {
  HeadCheck check = CheckRequestHead(x.req, x.parser.chunked());
  if (!check.refusal.empty()) {
    keep = co_await Refuse(x, check.refusal);
    co_return false;
  }
  if (check.absolute) {
    x.absolute_target = std::move(check.origin_target);
    x.req.set(http::field::host, check.authority);
    x.target = x.absolute_target;
    x.host = Sv(x.req[http::field::host]);
  }
  co_return true;
}

awaitable<bool> Session::Refuse(Exchange& x, std::string_view why) {
  srv.Log(LogLevel::kDebug, "refused a request from " + client_ip + ": " + std::string(why));
  x.keep_alive = false;
  x.body_started = true;  // its body cannot be told from what follows
  linger = true;
  co_await WriteSimple(400, "400 Bad Request", x.version, false);
  worker.CountStatus(400);
  co_return false;
}

void Session::Begin(Exchange& x) {
  x.snap = srv.Current(worker);
  x.fields = x.snap && x.snap->fields ? x.snap->fields.get() : nullptr;
  x.logging = static_cast<bool>(srv.access_log) && x.fields;
  if (x.logging) {
    x.rec.start = std::chrono::system_clock::now();
    x.rec.start_mono = std::chrono::steady_clock::now();
    x.rec.method = Sv(x.req.method_string());
    x.rec.target = x.target;
    x.rec.host = x.host;
    x.rec.version = x.version;
  }
}

bool Session::MatchRoute(Exchange& x) {
  const Table* table = x.snap && x.snap->table ? x.snap->table.get() : nullptr;
  if (!table) return false;
  RequestView view{Sv(x.req.method_string()), x.path, x.host, &x.req};
  if (!table->routes->Match(table->routes->EntryPointIndex(ep.name), view, x.match)) return false;
  x.fe = x.match.frontend;
  x.backend = &table->BackendOf(*x.fe);
  if (x.logging) {
    x.rec.frontend = x.fe->name;
    x.rec.backend = x.backend->name;
  }
  return true;
}

void Session::FinishLog(Exchange& x, const http::fields* response_headers) {
  answered = x.rec.status;
  if (x.logging) {
    EmitAccessLog(srv.LogSink(), *x.fields, x.rec, client_ip, client_port, x.req, response_headers, x.fe);
  }
}

awaitable<bool> Session::Answer(Exchange& x, unsigned status, std::string_view body) {
  x.rec.status = status;
  x.rec.downstream_size = body.size();
  const bool drained = !x.body_started && co_await DrainBody(x.parser);
  const bool ok = co_await WriteSimple(status, body, x.version, x.keep_alive && drained,
                                       x.req.method() == http::verb::head);
  worker.CountStatus(status);
  FinishLog(x, nullptr);
  co_return ok && drained;
}

awaitable<bool> Session::Fail(Exchange& x, const beast::error_code& ec) {
  srv.Log(LogLevel::kDebug, "'" + x.server->url + "': " + ec.message());
  const bool timeout = ec == beast::error::timeout || ec == asio::error::timed_out || (x.up && x.up->timed_out());
  x.keep_alive = x.keep_alive && !x.body_started;
  co_return co_await Answer(x, timeout ? 504 : 502, timeout ? "Gateway Timeout" : "Bad Gateway");
}

}  // namespace zv::platform::gantry
