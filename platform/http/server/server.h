// Server: an HTTP/1.1 server (keep-alive, optional TLS) on Boost.Beast.
//
// Connections are served by a few I/O threads that never block; each request
// runs its handler on a bounded pool of worker threads. A request whose
// handler cannot be queued is answered 503. An exception escaping the handler
// is answered 500 with the configured error body and logged; the server goes
// on. Start() and Stop() may be called from any thread, once each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/http/server/handler.h"

namespace zv::platform::http {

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
};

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

  std::size_t max_header_bytes = 1 << 20;      // larger heads: 431
  std::uint64_t max_body_bytes = 32ull << 20;  // larger bodies: 413 / ErrBodyTooLarge

  // Time to read a request head, counted from its first byte (from the
  // accept for the first request; it includes the TLS handshake).
  std::chrono::milliseconds read_header_timeout{30'000};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{120'000};
  // Longest wait for one read of the body and one write of the response.
  std::chrono::milliseconds read_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};

  std::size_t io_threads = 2;
  std::size_t worker_threads = 64;
  std::size_t max_queued_requests = 10'000;

  // Builds the body of the 500 answer for a handler that threw; it gets the
  // exception's text (which the default keeps out of the answer).
  std::function<ErrorAnswer(std::string_view what)> error_answer;
  // Receives the server's own log lines (handler exceptions, accept and TLS
  // failures) from any thread; none when unset.
  std::function<void(std::string_view line)> error_log;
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
  // The bound addresses, "127.0.0.1:43121", in the order of the options.
  std::vector<std::string> Addresses() const;
  // The port of the first address.
  int Port() const;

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
