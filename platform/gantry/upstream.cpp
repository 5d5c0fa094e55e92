// Upstream HTTP/1.1 connections: a pooled one of the worker when alive,
// else a new one (TCP, then TLS for "https" servers), moving on to the next
// server when retries are configured and a server cannot be reached.

#include <boost/asio.hpp>

#include "platform/gantry/session.h"

namespace zv::platform::gantry {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

awaitable<beast::error_code> Session::Connect(const ServerRt& server, std::unique_ptr<Conn>& up) {
  const auto& ft = srv.global.forwardingTimeouts;
  const bool tls = server.scheme == "https";
  tcp::socket sock(client.get_executor());
  if (tls) up = std::make_unique<Conn>(std::move(sock), *srv.upstream_tls);
  else up = std::make_unique<Conn>(std::move(sock));
  up_active = up.get();
  up->Expire(ft.dialTimeout);
  std::vector<tcp::endpoint> eps = server.endpoints;
  if (eps.empty()) {
    tcp::resolver resolver(client.get_executor());
    auto [rec_ec, results] = co_await resolver.async_resolve(server.host, server.port, asio::as_tuple(use_awaitable));
    if (rec_ec) co_return rec_ec;
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  auto [cec, endpoint] = co_await asio::async_connect(up->socket(), eps, asio::as_tuple(use_awaitable));
  if (cec) co_return up->timed_out() ? beast::error_code(beast::error::timeout) : cec;
  beast::error_code ignored;
  up->socket().set_option(tcp::no_delay(true), ignored);
  if (tls) {
    SSL* ssl = up->tls()->native_handle();
    boost::system::error_code addr_ec;
    asio::ip::make_address(server.host, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(ssl, server.host.c_str());  // SNI names hosts only
    if (!srv.global.insecureSkipVerify) {
      up->tls()->set_verify_callback(asio::ssl::host_name_verification(server.host));
    }
    auto [hec] = co_await up->tls()->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
    if (hec) {
      srv.Log(LogLevel::kWarning, "'" + server.url + "' TLS handshake: " + hec.message());
      co_return up->timed_out() ? beast::error_code(beast::error::timeout) : hec;
    }
  }
  up->ExpireNever();
  co_return beast::error_code{};
}

awaitable<beast::error_code> Session::AcquireUpstream(Exchange& x) {
  auto& idle_list = worker.pool[x.server->pool_key];
  while (!idle_list.empty()) {
    auto cand = std::move(idle_list.back());
    idle_list.pop_back();
    // One the origin has closed (a restart closes them all at once) or
    // spoken on unasked is let go: a request on it would surely fail, and
    // not every request may be sent again.
    if (cand->Peek() != Conn::Pending::kQuiet) continue;
    x.up = std::move(cand);
    up_active = x.up.get();
    x.reused = true;
    co_return beast::error_code{};
  }
  // With retries on, a server that cannot be reached hands over to the next.
  const auto& retry = srv.global.retry;
  int retries = !retry ? 0 : retry->attempts > 0 ? retry->attempts - 1 : static_cast<int>(x.backend->servers.size()) - 1;
  while (true) {
    auto ec = co_await Connect(*x.server, x.up);
    if (!ec) co_return ec;
    if (retries-- <= 0) co_return ec;
    srv.Log(LogLevel::kDebug, "'" + x.server->url + "': " + ec.message() + ", trying the next server");
    ++x.rec.retry_attempts;
    x.server = x.backend->Pick();
    if (x.logging) {
      x.rec.backend_url = x.server->url;
      x.rec.backend_addr = x.server->host_port;
    }
    x.up.reset();
  }
}

}  // namespace zv::platform::gantry
