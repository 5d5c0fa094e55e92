// Relaying an HTTP/1.1 exchange with an HTTP/1.1 upstream: the request
// (raw bytes of a known length, or chunks decoded and coded again), then
// the response (interim answers, the head, the body as it comes), and a
// protocol switch turned into a tunnel.

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http.hpp>

#include "platform/gantry/forwarding.h"
#include "platform/gantry/http1_wire.h"
#include "platform/gantry/session.h"

namespace zv::platform::gantry {

using tcp = asio::ip::tcp;

namespace {

bool IsTimeout(const beast::error_code& ec) { return ec == beast::error::timeout || ec == asio::error::timed_out; }

// Methods whose request may be sent again (RFC 9110 9.2.2).
bool Idempotent(http::verb m) {
  switch (m) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

void PrepareResponseParser(Exchange& x) {
  x.rp.emplace();
  x.rp->body_limit(boost::none);
  x.rp->header_limit(64 * 1024);
  if (x.req.method() == http::verb::head) x.rp->skip(true);
}

}  // namespace

awaitable<Session::Sent> Session::SendRequest(Exchange& x) {
  x.origin_start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    const Sent sent = co_await WriteRequest(x);
    if (sent != Sent::kFailed) co_return sent;
    // A pooled connection the origin closed meanwhile: once more on a new
    // one when nothing of the request went out, or when it may be sent
    // twice and is still whole here (no body byte consumed).
    const bool replayable = x.written == 0 || (Idempotent(x.req.method()) && (!x.has_body || x.body_in_header));
    const bool retry = attempt == 0 && x.reused && replayable && !x.up->timed_out() && up_buffer.size() == 0 &&
                       !IsTimeout(x.up_ec);
    if (!retry) co_return Sent::kFailed;
    srv.Log(LogLevel::kDebug, "retrying on a new upstream connection: " + x.up_ec.message());
    x.reused = false;
    if (auto ec = co_await Connect(*x.server, x.up); ec) {
      x.up_ec = ec;
      co_return Sent::kFailed;
    }
  }
}

awaitable<Session::Sent> Session::WriteRequest(Exchange& x) {
  up_buffer.clear();
  x.up_ec = {};
  x.written = 0;
  x.early = false;
  const auto relay = RelayTimeout(x);
  x.up->Expire(relay);
  // Header, with what is already here of a raw body.
  size_t head_body = 0;
  if (x.req_left > 0 && buffer.size() > 0) head_body = static_cast<size_t>(std::min<uint64_t>(x.req_left, buffer.size()));
  {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(buffer.data().data(), head_body)};
    auto [ec, n] = co_await asio::async_write(*x.up, bufs, asio::as_tuple(use_awaitable));
    x.written += n;
    if (ec) x.up_ec = ec;
  }
  if (!x.up_ec && head_body) {
    buffer.consume(head_body);
    x.req_left -= head_body;
    x.rec.request_size += head_body;
    x.body_started = true;
  }
  const bool streams = x.req_left > 0 || (x.req_chunked && x.has_body);
  if (!x.up_ec && streams) {
    // The origin may answer before it has the whole body (a refusal, most
    // often): its answer then goes to the client as it came, and the rest
    // of the body stays unsent (RFC 9112 9.5). Over TLS the bytes that come
    // cannot be told apart before they are read: the write's failure tells.
    if (x.up->tls()) {
      if (const Sent sent = co_await SendBody(x); sent != Sent::kOk) co_return sent;
    } else {
      using namespace asio::experimental::awaitable_operators;
      auto done = co_await (SendBody(x) || WatchEarlyAnswer(*x.up));
      if (done.index() == 0 && std::get<0>(done) != Sent::kOk) co_return std::get<0>(done);
      x.early = done.index() == 1;
    }
  }
  if (x.up_ec && x.written > 0 && !x.up->timed_out() && !IsTimeout(x.up_ec)) {
    // Closed on us while we wrote: perhaps after answering.
    x.early = true;
  }
  // The request is in (or was cut short by the origin): the client waits for
  // the answer as long as it takes.
  if (srv.global.respondingTimeouts.readTimeout <= Duration::zero()) client.ExpireNever();
  PrepareResponseParser(x);
  const auto header_timeout = srv.global.forwardingTimeouts.responseHeaderTimeout;
  x.up->Expire(header_timeout > Duration::zero() ? header_timeout : relay);
  ReadyUpBuffer();
  if (!x.up_ec || x.early) {
    if (auto ec = co_await ReadHeader(*x.up, up_buffer, *x.rp); ec) {
      // No answer came after all: the write's failure is what happened.
      if (!x.up_ec) x.up_ec = ec;
      x.early = false;
    } else {
      x.up_ec = {};
    }
  }
  if (x.early) {
    // The rest of the client's body is never read: the connection ends
    // with this answer, after a moment to drain what is on its way.
    x.keep_alive = false;
    linger = true;
  }
  co_return x.up_ec ? Sent::kFailed : Sent::kOk;
}

awaitable<Session::Sent> Session::SendBody(Exchange& x) {
  const size_t cap = srv.options.relay_buffer;
  const auto relay = RelayTimeout(x);
  // Raw body of known length.
  while (!x.up_ec && x.req_left > 0) {
    x.body_started = true;
    if (buffer.size() > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(x.req_left, buffer.size()));
      auto [ec, n] = co_await asio::async_write(*x.up, asio::buffer(buffer.data().data(), k), asio::as_tuple(use_awaitable));
      x.written += n;
      if (ec) x.up_ec = ec;
      x.up->Expire(relay);
      buffer.consume(k);
      x.req_left -= k;
      x.rec.request_size += k;
      continue;
    }
    ArmClientRead();
    auto [rec_ec, n] = co_await client.async_read_some(
        asio::buffer(RelayBuffer(), static_cast<size_t>(std::min<uint64_t>(x.req_left, cap))), asio::as_tuple(use_awaitable));
    if (rec_ec) co_return Sent::kClientGone;
    x.up->Expire(relay);
    x.req_left -= n;
    x.rec.request_size += n;
    auto [ec, wn] = co_await asio::async_write(*x.up, asio::buffer(RelayBuffer(), n), asio::as_tuple(use_awaitable));
    x.written += wn;
    if (ec) x.up_ec = ec;
  }
  // Chunked body: decoded by the parser, coded again for the origin.
  if (!x.up_ec && x.req_chunked && x.has_body) {
    x.body_started = true;
    char size_line[24];
    size_t got = std::exchange(x.prefetched, 0);
    while (got > 0 || !x.parser.is_done()) {
      if (got == 0) {
        if (auto ec = co_await ReadBodyPiece(x.parser, got); ec) co_return BadBody(ec) ? Sent::kBadRequest : Sent::kClientGone;
        if (got == 0) continue;
      }
      x.up->Expire(relay);
      x.rec.request_size += got;
      size_t sl = ChunkHeader(size_line, got);
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line, sl), asio::buffer(RelayBuffer(), got),
                                             asio::buffer("\r\n", 2)};
      auto [wec, wn] = co_await asio::async_write(*x.up, bufs, asio::as_tuple(use_awaitable));
      x.written += wn;
      got = 0;
      if (wec) {
        x.up_ec = wec;
        break;
      }
    }
    if (!x.up_ec) {
      auto [wec, wn] = co_await asio::async_write(*x.up, asio::buffer("0\r\n\r\n", 5), asio::as_tuple(use_awaitable));
      x.written += wn;
      if (wec) x.up_ec = wec;
    }
  }
  co_return Sent::kOk;
}

awaitable<bool> Session::WatchEarlyAnswer(Conn& up) {
  asio::steady_timer pause(up.get_executor());
  while (true) {
    auto [ec] = co_await up.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(use_awaitable));
    if (ec) co_return true;  // cancelled once the body is sent; else broken, so is the body's relay
    // "HTTP/1.1 1xx" is an interim answer: the origin still wants the body.
    char head[10];
    const ssize_t n = ::recv(up.socket().native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) co_return true;
    static constexpr std::string_view kInterim = "HTTP/1.? 1";  // '?': a digit
    bool may_be_interim = true;
    for (ssize_t i = 0; i < n; ++i) {
      may_be_interim = may_be_interim && (kInterim[i] == '?' ? head[i] >= '0' && head[i] <= '9' : head[i] == kInterim[i]);
    }
    if (!may_be_interim) co_return true;
    // An interim answer is watched no further, so that the body goes on (the
    // answer after it is read once the body is in); one not yet told is
    // looked at again in a moment. Either wait ends when the body is sent.
    if (n == static_cast<ssize_t>(kInterim.size())) pause.expires_at(asio::steady_timer::time_point::max());
    else pause.expires_after(std::chrono::milliseconds(1));
    auto [pec] = co_await pause.async_wait(asio::as_tuple(use_awaitable));
    if (pec) co_return false;
  }
}

// Each step below is a coroutine of its own: one frame holding every
// branch's locals would outgrow Asio's frame cache (1 KiB) and cost a
// malloc and a free per request.
awaitable<bool> Session::RelayResponse(Exchange& x) {
  // Interim answers (103 Early Hints...) go to the client as they come.
  while (x.rp->get().result_int() / 100 == 1 && x.rp->get().result_int() != 101) {
    if (!co_await RelayInterim(x)) co_return false;
    if (x.up_ec) co_return co_await Fail(x, x.up_ec);
  }
  x.up->ExpireNever();
  x.rec.origin_duration = std::chrono::steady_clock::now() - x.origin_start;
  const ResponseShape shape = BuildResponseHead(x);
  const auto write_timeout = srv.global.respondingTimeouts.writeTimeout;
  client.Expire(write_timeout > Duration::zero() ? write_timeout : RelayTimeout(x));
  if (shape.switching) co_return co_await SwitchProtocols(x);
  if (shape.bodyless) {
    x.client_failed = !co_await WriteClient(x, asio::buffer(out));
  } else if (shape.length) {
    co_await RelayKnownLength(x, *shape.length);
  } else {
    co_await RelayDecoded(x, shape.chunk_out);
  }
  const unsigned status = x.rp->get().result_int();
  x.rec.status = status;
  worker.CountStatus(status);
  FinishLog(x, &x.rp->get());
  up_active = nullptr;
  x.up->ExpireNever();
  auto& idle_list = worker.pool[x.server->pool_key];
  // Beyond the cap too: the sweeper trims the list to it (see Engine::Sweep).
  if (!x.client_failed && !x.origin_failed && !x.early && shape.upstream_reusable && up_buffer.size() == 0) {
    idle_list.push_back(std::move(x.up));
  }
  client.ExpireNever();
  co_return !x.client_failed && !x.origin_failed && x.keep_alive;
}

awaitable<bool> Session::RelayInterim(Exchange& x) {
  auto& res = x.rp->get();
  if (x.version == 11) {
    out.clear();
    AppendStatusLine(out, 11, res.result_int(), Sv(res.reason()));
    for (const auto& f : res) {
      if (!IsHopByHop(f.name())) AppendField(out, Sv(f.name_string()), Sv(f.value()));
    }
    out.append("\r\n");
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(out), asio::as_tuple(use_awaitable));
    if (ec) co_return false;
  }
  PrepareResponseParser(x);
  x.up_ec = co_await ReadHeader(*x.up, up_buffer, *x.rp);
  co_return true;
}

Session::ResponseShape Session::BuildResponseHead(Exchange& x) {
  const CompiledFrontend& fe = *x.fe;
  const unsigned version = x.version;
  auto& res = x.rp->get();
  const unsigned status = res.result_int();
  ResponseShape shape;
  shape.switching = status == 101 && x.upgrade;
  shape.bodyless = x.req.method() == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
  const bool up_chunked = x.rp->chunked();
  if (!up_chunked && !shape.bodyless && x.rp->content_length()) shape.length = *x.rp->content_length();
  const bool until_close = !shape.bodyless && !up_chunked && !shape.length;
  shape.upstream_reusable = x.rp->keep_alive() && !until_close && !shape.switching;
  // Chunked to an HTTP/1.1 client; an HTTP/1.0 one learns the end from the close.
  shape.chunk_out = !shape.bodyless && !shape.length && version == 11;
  if (!shape.bodyless && !shape.length && version == 10) x.keep_alive = false;

  out.clear();
  AppendStatusLine(out, version, status, Sv(res.reason()));
  const auto rc = res.find(http::field::connection);
  const std::string_view rc_value = rc != res.end() ? Sv(rc->value()) : std::string_view();
  const ConnectionTokens res_tokens(rc_value);
  const bool res_custom = !fe.set_response_headers.empty() || !fe.remove_response_headers.empty();
  for (const auto& f : res) {
    if (IsHopByHop(f.name())) continue;
    const std::string_view n = Sv(f.name_string());
    if (res_tokens.count && res_tokens.Names(n, rc_value)) continue;
    if (res_custom && (NamedIn(n, fe.remove_response_headers) || NamedIn(n, fe.set_response_headers))) continue;
    AppendField(out, n, Sv(f.value()));
  }
  for (const auto& [h, v] : fe.set_response_headers) AppendField(out, h, v);
  if (shape.switching) {
    out.append("Connection: Upgrade\r\n");
    AppendField(out, "Upgrade", Sv(res[http::field::upgrade]));
  } else {
    if (shape.chunk_out) out.append("Transfer-Encoding: chunked\r\n");
    if (version == 11 && !x.keep_alive) out.append("Connection: close\r\n");
    if (version == 10 && x.keep_alive) out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  return shape;
}

template <class Buffers>
awaitable<bool> Session::WriteClient(Exchange& x, const Buffers& bufs) {
  auto [ec, n] = co_await asio::async_write(client, bufs, asio::as_tuple(use_awaitable));
  if (srv.global.respondingTimeouts.writeTimeout <= Duration::zero()) {
    client.Expire(RelayTimeout(x));
  }
  co_return !ec;
}

awaitable<bool> Session::SwitchProtocols(Exchange& x) {
  auto& up = x.up;
  if (up_buffer.size() > 0) {
    out.append(static_cast<const char*>(up_buffer.data().data()), up_buffer.size());
    up_buffer.consume(up_buffer.size());
  }
  const bool ok = co_await WriteClient(x, asio::buffer(out));
  const unsigned status = x.rp->get().result_int();
  x.rec.status = status;
  worker.CountStatus(status);
  FinishLog(x, &x.rp->get());
  if (!ok) co_return false;
  if (buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(*up, buffer.data(), asio::as_tuple(use_awaitable));
    buffer.consume(buffer.size());
    if (ec) co_return false;
  }
  // A tunnel holds no request: a stop closes it at once, as an idle connection.
  up_active = up.get();
  idle = true;
  co_await Tunnel(*up);
  co_return false;
}

awaitable<void> Session::RelayKnownLength(Exchange& x, uint64_t left) {
  const size_t cap = srv.options.relay_buffer;
  const auto relay = RelayTimeout(x);
  const size_t have = static_cast<size_t>(std::min<uint64_t>(left, up_buffer.size()));
  x.client_failed = !co_await WriteClient(
      x, std::array<asio::const_buffer, 2>{asio::buffer(out), asio::buffer(up_buffer.data().data(), have)});
  up_buffer.consume(have);
  left -= have;
  x.rec.downstream_size += have;
  while (!x.client_failed && left > 0) {
    x.up->Expire(relay);
    auto [ec, n] = co_await x.up->async_read_some(
        asio::buffer(RelayBuffer(), static_cast<size_t>(std::min<uint64_t>(left, cap))), asio::as_tuple(use_awaitable));
    if (n == 0 && ec) {
      // The origin broke off mid-body: the client cannot be told cleanly.
      srv.Log(LogLevel::kDebug, "'" + x.server->url + "' body: " + ec.message());
      x.origin_failed = true;
      break;
    }
    left -= n;
    x.rec.downstream_size += n;
    x.client_failed = !co_await WriteClient(x, asio::buffer(RelayBuffer(), n));
  }
}

// Chunked or until close: decoded by the parser, chunked again for an
// HTTP/1.1 client.
awaitable<void> Session::RelayDecoded(Exchange& x, bool chunk_out) {
  const size_t cap = srv.options.relay_buffer;
  const auto relay = RelayTimeout(x);
  auto& rp = x.rp;
  auto& res = rp->get();
  bool header_sent = false;
  char size_line[24];
  while (!x.client_failed && !rp->is_done()) {
    x.up->Expire(relay);
    res.body().data = RelayBuffer();
    res.body().size = cap;
    auto [ec, n] = co_await http::async_read(*x.up, up_buffer, *rp, asio::as_tuple(use_awaitable));
    if (ec && ec != http::error::need_buffer) {
      srv.Log(LogLevel::kDebug, "'" + x.server->url + "' body: " + ec.message());
      x.origin_failed = true;
      break;
    }
    size_t got = cap - res.body().size;
    x.rec.downstream_size += got;
    const bool last = rp->is_done();
    if (got == 0 && !last) continue;
    size_t sl = chunk_out && got ? ChunkHeader(size_line, got) : 0;
    std::array<asio::const_buffer, 5> bufs{
        asio::buffer(out.data(), header_sent ? 0 : out.size()), asio::buffer(size_line, sl), asio::buffer(RelayBuffer(), got),
        asio::buffer("\r\n", chunk_out && got ? 2 : 0), asio::buffer("0\r\n\r\n", chunk_out && last ? 5 : 0)};
    header_sent = true;
    x.client_failed = !co_await WriteClient(x, bufs);
  }
  if (!header_sent && !x.client_failed && !x.origin_failed) {
    x.client_failed = !co_await WriteClient(
        x, std::array<asio::const_buffer, 2>{asio::buffer(out), asio::buffer("0\r\n\r\n", chunk_out ? 5 : 0)});
  }
}

}  // namespace zv::platform::gantry
