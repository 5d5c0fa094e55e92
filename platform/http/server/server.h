// Server: an HTTP/1.1 server (keep-alive, optional TLS) on Boost.Beast.
//
// Connections are served by a few I/O threads that never block. They read
// each request whole, body included (small bodies in memory, larger ones
// spooled to an unnamed temporary file), before its handler runs on a pool
// of worker threads that grows with demand up to a bound; so a slow client
// holds a connection and a little memory, never a thread. Past the bound
// requests queue, and past the queue's bound they are answered 503. Paths
// named as priority paths (health checks) have a lane of their own, so they
// are answered whatever the pool's state. A request's context ends when its
// client closes the connection. An exception escaping the handler is
// answered 500 with the configured error body and logged; a malformed or
// oversized request is answered 4xx and only its connection ends; the server
// goes on. Start() and Stop() may be called from any thread, once each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/http/server/handler.h"

namespace zv::platform::http {

// A certificate chain (leaf first) and its private key, in PEM.
struct TlsCertificate {
  std::string cert_pem;
  std::string key_pem;
};

struct TlsServerOptions {
  // Certificate chain and private key in PEM, either as files or as text.
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
  // "1.2" or "1.3": the oldest protocol version accepted.
  std::string min_version = "1.2";
  // When set, clients must present a certificate signed by one of these CAs.
  std::string client_ca_file;
  std::string client_ca_pem;
  // When set, every handshake asks it for the certificate to present, with
  // the server name the client sent (SNI; "" when it sent none), and the
  // fixed certificate above may be left out. An error fails that handshake.
  // Called on an I/O thread, from several at once: keep it quick.
  std::function<Result<TlsCertificate>(std::string_view server_name)> select_certificate;
};

// TLS server settings built once (certificates parsed, context made) for
// the handshakes of handed-over connections. Safe to share.
class ServerTls {
 public:
  // Fails when a certificate or key does not load, or when neither a
  // certificate nor select_certificate is given.
  static Result<std::shared_ptr<const ServerTls>> New(const TlsServerOptions& options);

  struct Impl;
  explicit ServerTls(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// How ServeConnection serves one handed-over connection.
struct ServeOptions {
  // When set, the client first completes a handshake with these settings
  // (within read_header_timeout); when null the connection speaks plain
  // HTTP, also on a TLS server.
  std::shared_ptr<const ServerTls> tls;
  // The addresses its requests report (Request::RemoteAddr/LocalAddr);
  // the socket's own when empty.
  std::string remote_addr;
  std::string local_addr;
  // Runs once when the connection has been closed and released.
  std::function<void()> on_close;
  // Receives the error of a failed handshake (instead of the server's log).
  std::function<void(const Error&)> on_handshake_error;
};

// Decides on a request's body before any of it is read (see
// ServerOptions::body_gate): the most body bytes it may bring, or nullopt
// to refuse it with what was written to `w`.
using BodyGate = std::function<std::optional<std::uint64_t>(ResponseWriter& w, Request& head)>;

// A gate that lets a request in (with up to `limit` body bytes) only when
// `check`, a middleware that looks at the head alone (a token check), calls
// its next; otherwise the check's answer refuses it.
BodyGate GateByMiddleware(Middleware check, std::uint64_t limit = UINT64_MAX);

// The answer sent when a handler throws: content type and body.
struct ErrorAnswer {
  std::string content_type;
  std::string body;
};

struct ServerOptions {
  // "host:port" or "[v6]:port"; port 0 picks a free one. ":port" listens on
  // every interface. Names are resolved and every address is listened on.
  std::vector<std::string> addresses = {"127.0.0.1:0"};
  std::shared_ptr<const TlsServerOptions> tls;  // null: plain HTTP

  std::size_t max_header_bytes = 1 << 20;      // larger heads (or one field over 64 KiB): 431
  std::uint64_t max_body_bytes = 32ull << 20;  // larger bodies: 413 / ErrBodyTooLarge

  // Time to read a request head, counted from its first byte (from the
  // accept for the first request; it includes the TLS handshake).
  std::chrono::milliseconds read_header_timeout{30'000};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{120'000};
  // A body that receives nothing for this long ends its request (the
  // connection closes, what it held is freed); a slow body that keeps
  // coming is read to its end.
  std::chrono::milliseconds read_timeout{300'000};
  // Longest wait for one write of the response.
  std::chrono::milliseconds write_timeout{60'000};
  // TCP keep-alive on accepted connections with this period (idle time and
  // probe interval), so a peer that vanished is noticed; zero leaves the
  // system's setting (off).
  std::chrono::seconds tcp_keepalive{60};

  // Body bytes one request keeps in memory; the rest of a larger body goes
  // to a spool file. body_memory_budget bounds the bytes all requests keep
  // in memory together: past it bodies are spooled too.
  std::size_t body_memory_bytes = 1 << 20;
  std::uint64_t body_memory_budget = 64ull << 20;
  // Folder of the spool files ("": the system's temporary folder). Files
  // have no name and vanish with their request.
  std::string spool_dir;
  // Requests whose handler reads the body as it arrives instead (a handler
  // that waits for it then holds its worker): none when unset. Called on
  // an I/O thread with the request before its body.
  std::function<bool(const Request& r)> stream_body;
  // Bytes all spool files of the server may hold together (0: no bound).
  // A body that would pass it is refused with 503 and "Retry-After" (before
  // any of it is read when its length is declared), so that uploads cannot
  // fill the disk; the client may send it again once others are done.
  std::uint64_t max_spool_bytes = 1ull << 30;
  // Looks at each request that brings a body before any of it is read (and
  // before "100 Continue"), on a worker thread, so it may call out (a token
  // check). The request's body reads as empty. Returns the most body bytes
  // this request may bring (capped by max_body_bytes; a larger declared
  // length is answered 413 at once), or nullopt to refuse it: what was
  // written to `w` is the answer (403 when it holds no refusal) and the
  // body is never read. None when unset: every request may bring up to
  // max_body_bytes.
  BodyGate body_gate;

  std::size_t io_threads = 2;
  // Worker threads kept ready, and the bound the pool may grow to when
  // every worker is busy; a thread above worker_threads that has had nothing
  // to do for worker_idle_time ends.
  std::size_t worker_threads = 8;
  std::size_t max_worker_threads = 512;
  std::chrono::milliseconds worker_idle_time{10'000};
  // Requests waiting for a worker once the pool is at its bound; more: 503.
  std::size_t max_queued_requests = 10'000;
  // Paths (as received, without the query) served on a lane of their own
  // with priority_threads threads: health checks that must answer however
  // busy the pool is. Their handlers should be quick.
  std::vector<std::string> priority_paths;
  std::size_t priority_threads = 2;

  // Builds the body of the 500 answer for a handler that threw; it gets the
  // exception's text (which the default keeps out of the answer).
  std::function<ErrorAnswer(std::string_view what)> error_answer;
  // Receives the server's own log lines (handler exceptions, accept and TLS
  // failures) from any thread; none when unset.
  std::function<void(std::string_view line)> error_log;
};

// What a server holds now, for tests and figures.
struct ServerStats {
  std::size_t connections = 0;
  std::size_t worker_threads = 0;
  std::uint64_t body_memory_bytes = 0;  // body bytes held in memory
  std::size_t spool_files = 0;
  std::uint64_t spool_bytes = 0;  // room the spool files hold (their bodies' declared lengths)
};

// The default error answer:
// {"errors":[{"code":"INTERNAL_ERROR","message":"Internal Server Error"}]}
ErrorAnswer DefaultErrorAnswer(std::string_view what);

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();  // stops with no grace time when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every address; afterwards Addresses() knows the ports. Fails when
  // an address cannot be resolved or bound.
  Status Listen();
  // Listens (when not done yet) and starts serving.
  Status Start();
  // Serves a connection taken over from a request (a CONNECT tunnel) as if
  // it had been accepted here: its requests go through this server's
  // handler, workers, limits and time-outs, and with TLS options the client
  // must first complete a handshake. Only on a started server and only for a
  // connection with nothing already read past its head.
  Status ServeConnection(std::unique_ptr<HijackedConn> conn);
  // The same with the handling chosen per connection (which may come from
  // Hijack() on a TLS connection). Bytes the client sent past its CONNECT
  // head are served first on a plain connection; with TLS they are refused
  // (the handshake must start after the answer). Fails when the server is
  // not serving; on_close runs then too.
  Status ServeConnection(std::unique_ptr<HijackedConn> conn, ServeOptions options);
  // The bound addresses, "127.0.0.1:43121", in the order of the options.
  std::vector<std::string> Addresses() const;
  // The port of the first address.
  int Port() const;
  ServerStats Stats() const;

  // Stops accepting, closes idle connections, lets requests in flight finish
  // (each connection closes after its answer) for up to `grace`, then ends
  // the rest: their contexts end and their sockets close. Returns once all
  // threads are gone; fails with kDeadlineExceeded when the grace time ran
  // out. Handlers that ignore both signals delay the return.
  Status Stop(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv::platform::http
