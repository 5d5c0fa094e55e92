#include "platform/gantry/session.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http.hpp>

#include "platform/gantry/observed.h"

namespace zv::platform::gantry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

Session::Session(Engine& s, Worker& w, EntryPointRt& e, tcp::socket sock)
    : srv(s), worker(w), ep(e), client(ep.tls ? Conn(std::move(sock), *ep.tls) : Conn(std::move(sock))) {
  boost::system::error_code ec;
  auto remote = client.socket().remote_endpoint(ec);
  if (!ec) {
    client_ip = remote.address().to_string();
    client_port = remote.port();
  }
  client.socket().set_option(tcp::no_delay(true), ec);
}

awaitable<bool> Session::WriteSimple(unsigned status, std::string_view body, unsigned version, bool keep_alive,
                                     bool head) {
  answered = status;
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (head) {
    // The length of the body a GET would get, without the body.
    http::response_serializer<http::string_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(client, sr, asio::as_tuple(use_awaitable));
    co_return !ec && keep_alive;
  }
  auto [ec, n] = co_await http::async_write(client, res, asio::as_tuple(use_awaitable));
  co_return !ec && keep_alive;
}

// Reads and discards what is left of a request body so the connection can
// carry the next request.
awaitable<bool> Session::DrainBody(RequestParser& parser) {
  size_t got = 0;
  while (!parser.is_done()) {
    if (co_await ReadBodyPiece(parser, got)) co_return false;
  }
  co_return true;
}

bool BadBody(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_chunk).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

void Session::ArmClientRead() {
  if (srv.global.respondingTimeouts.readTimeout <= Duration::zero()) client.Expire(srv.options.relay_timeout);
}

awaitable<beast::error_code> Session::ReadBodyPiece(RequestParser& parser, size_t& got) {
  ArmClientRead();
  const size_t cap = srv.options.relay_buffer;
  auto& body = parser.get().body();
  body.data = RelayBuffer();
  body.size = cap;
  beast::error_code ec;
  // Fed to the parser here rather than by Beast's read, so that a chunked
  // body's framing is checked as it comes and a piece is handed on as soon
  // as there is one.
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (parser.chunked() && !framing.done() && framing_seen < have.size()) {
        size_t used = 0;
        if (framing.Scan(have.substr(framing_seen), used) == ChunkFraming::Verdict::kBad) {
          ec = http::error::bad_chunk;
          break;
        }
        framing_seen = framing.done() ? have.size() : framing_seen + used;
      }
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      framing_seen -= std::min(framing_seen, used);
      if (ec == http::error::need_buffer) {
        ec = {};
        break;  // the relay buffer is full
      }
      if (ec && ec != http::error::need_more) break;
      ec = {};
      if (body.size < cap) break;  // a piece to hand on
      if (used > 0) continue;
    }
    const size_t room = std::min<size_t>(65536, buffer.max_size() - buffer.size());
    if (room == 0) {
      ec = http::error::buffer_overflow;  // a line longer than a head may be
      break;
    }
    auto [rec, n] = co_await client.async_read_some(buffer.prepare(room), asio::as_tuple(use_awaitable));
    buffer.commit(n);
    if (rec == asio::error::eof) {
      parser.put_eof(ec);
      if (!ec) ec = http::error::partial_message;
      break;
    }
    if (rec) {
      ec = rec;
      break;
    }
  }
  got = cap - body.size;
  if (BadBody(ec)) linger = true;
  co_return ec;
}

// Reads until the bytes received either differ from the HTTP/2 preface or
// hold all of it. What was read stays in `buffer` for whichever protocol.
awaitable<Session::Protocol> Session::SniffH2() {
  while (true) {
    const size_t n = std::min(buffer.size(), kH2Preface.size());
    if (std::string_view(static_cast<const char*>(buffer.data().data()), n) != kH2Preface.substr(0, n)) {
      co_return Protocol::kHttp1;
    }
    if (n == kH2Preface.size()) co_return Protocol::kHttp2;
    if (buffer.size() == 0) {
      // A connection that has sent nothing yet holds no buffer.
      auto [ec] = co_await client.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(use_awaitable));
      if (ec) co_return Protocol::kNone;
      ReadyReadBuffer(buffer, kClientReadAhead);
    }
    auto [ec, got] = co_await client.async_read_some(buffer.prepare(kClientReadAhead), asio::as_tuple(use_awaitable));
    buffer.commit(got);
    // Closed (or failed) before a request could be told: nothing to serve,
    // and no second read after the end of the stream.
    if (ec) co_return Protocol::kNone;
  }
}

awaitable<void> Session::RunH2() {
  auto env = std::make_shared<H2Env>(worker.h2_env);
  Engine* s = &srv;
  Worker* w = &worker;
  EntryPointRt* e = &ep;
  env->route = [s, w, e, ip = client_ip, port = client_port](const H2Request& req, H2Decision& out) {
    if (!s->observer) return s->RouteH2(*w, *e, ip, port, req, out);
    const std::string_view target = req.path;
    auto observed = std::make_shared<ObservedRequest>(
        s->observer, RequestStart{e->name, req.method, target.substr(0, target.find('?'))});
    s->RouteH2(*w, *e, ip, port, req, out);
    // The stream reports its end once; a stream dropped unreported ends with
    // the last holder of `observed`.
    out.done = [inner = std::move(out.done), observed](unsigned status, uint64_t bytes) {
      if (inner) inner(status, bytes);
      observed->Finish(status);
    };
  };
  // The session keeps this one alive, not the other way round.
  auto session = NewH2Session(client, shared_from_this(), std::move(env));
  h2 = session;
  idle = false;
  std::string initial(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  ReleaseReadBuffer(buffer);
  co_await session->Run(std::move(initial));
}

awaitable<void> Session::Run() {
  const auto& rt = srv.global.respondingTimeouts;
  if (resumed) {
    // Back from a parked wait: the next request is readable, or the wait
    // ended (closed by the sweeper or at stop).
    resumed = false;
    if (wait_ec || srv.stopping.load(std::memory_order_relaxed) || !co_await Next()) {
      co_await Close();
      co_return;
    }
  } else {
    if (client.tls()) {
      client.Expire(rt.readTimeout > Duration::zero() ? rt.readTimeout : rt.idleTimeout);
      auto [ec] = co_await client.tls()->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
      if (ec) {
        srv.Log(LogLevel::kDebug, "TLS handshake from " + client_ip + ": " + ec.message());
        client.Close();
        co_return;
      }
    }
    // A new connection owes its first request head within the head's time.
    const Duration first_wait = rt.readHeaderTimeout > Duration::zero()
                                    ? std::min(rt.idleTimeout, rt.readHeaderTimeout)
                                    : rt.idleTimeout;
    // HTTP/2 by ALPN on TLS, by its preface (prior knowledge) on plain TCP.
    bool h2_client = false;
    if (client.tls()) {
      client.Expire(first_wait);
      const unsigned char* proto = nullptr;
      unsigned proto_len = 0;
      SSL_get0_alpn_selected(client.tls()->native_handle(), &proto, &proto_len);
      h2_client = std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2";
    } else {
      client.Expire(first_wait);
      const Protocol p = co_await SniffH2();
      if (p == Protocol::kNone) {
        co_await Close();
        co_return;
      }
      h2_client = p == Protocol::kHttp2;
    }
    if (h2_client) {
      co_await RunH2();
      co_return;
    }
  }
  while (!srv.stopping.load(std::memory_order_relaxed)) {
    idle = true;
    client.Expire(rt.idleTimeout);
    if (!client.tls() && buffer.size() == 0) {
      // Waits for the next request holding no buffer; once it has waited for
      // a while, the sweeper asks it to park outside any coroutine (see
      // Engine::Launch). (TLS may hold decrypted bytes the socket no longer
      // shows.)
      ReleaseBuffers(true);
      waiting_since = SteadyClock::now();
      auto [ec] = co_await client.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(use_awaitable));
      waiting_since.reset();
      if (park_asked && ec == asio::error::operation_aborted && client.socket().is_open() &&
          !srv.stopping.load(std::memory_order_relaxed)) {
        park_asked = false;
        parked = true;
        co_return;
      }
      park_asked = false;
      if (ec || srv.stopping.load(std::memory_order_relaxed)) break;
    }
    if (!co_await Next()) break;
  }
  co_await Close();
}

awaitable<bool> Session::Next() {
  const auto& rt = srv.global.respondingTimeouts;
  RequestParser parser;
  framing = ChunkFraming();
  framing_seen = 0;
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  ReadyReadBuffer(buffer, kClientReadAhead);
  if (rt.readHeaderTimeout > Duration::zero()) {
    // The head's time runs from its first byte: the wait for it is the
    // keep-alive wait (TLS waits here, in the read, not before Next).
    if (buffer.size() == 0) {
      auto [rec, n] = co_await client.async_read_some(buffer.prepare(kClientReadAhead), asio::as_tuple(use_awaitable));
      buffer.commit(n);
      if (rec) {
        idle = false;
        co_return false;
      }
    }
    client.Expire(rt.readHeaderTimeout);
  }
  const beast::error_code ec = co_await ReadHeader(client, buffer, parser);
  idle = false;
  if (ec) {
    if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted && !client.timed_out() &&
        ec != asio::error::eof && ec != asio::error::connection_reset && ec != asio::error::bad_descriptor &&
        ec != asio::ssl::error::stream_truncated) {
      linger = true;
      co_await WriteSimple(400, "400 Bad Request", 11, false);
    }
    co_return false;
  }
  if (rt.readTimeout > Duration::zero()) client.Expire(rt.readTimeout);
  else ArmClientRead();
  srv.requests_active.fetch_add(1, std::memory_order_relaxed);
  ReadyOut();
  bool keep = false;
  try {
    keep = co_await Serve(parser);
  } catch (const std::exception& e) {
    srv.Log(LogLevel::kError, std::string("request failed: ") + e.what());
  }
  up_active = nullptr;
  upstream_since.reset();
  ReleaseBuffers(false);
  srv.requests_active.fetch_sub(1, std::memory_order_relaxed);
  co_return keep;
  co_await Close();
}

awaitable<void> Session::Close() {
  if (client.tls() && !client.timed_out()) {
    client.Expire(std::chrono::seconds(1));
    co_await client.tls()->async_shutdown(asio::as_tuple(use_awaitable));
  }
  beast::error_code ignored;
  client.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (linger && !client.timed_out()) {
    // The client may still be sending what was refused: reading it for a
    // moment lets it see the answer instead of a reset.
    client.Expire(std::chrono::seconds(1));
    char sink[16384];
    size_t total = 0;
    while (total < (4u << 20)) {
      auto [ec, n] = co_await client.socket().async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
      total += n;
      if (ec) break;
    }
  }
  client.socket().close(ignored);
}

namespace {

awaitable<void> Pump(Conn& from, Conn& to, char* buf, size_t cap) {
  while (true) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf, cap), asio::as_tuple(use_awaitable));
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
  beast::error_code ignored;
  to.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Relays both ways after a protocol switch (WebSocket and the like) until
// both sides are done.
awaitable<void> Session::Tunnel(Conn& up) {
  using namespace asio::experimental::awaitable_operators;
  client.ExpireNever();
  const size_t half = srv.options.relay_buffer / 2;
  char* buf = RelayBuffer();
  co_await (Pump(client, up, buf, half) && Pump(up, client, buf + half, half));
}

}  // namespace zv::platform::gantry
