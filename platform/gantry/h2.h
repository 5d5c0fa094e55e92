#pragma once

// HTTP/2 in the engine: nghttp2 sessions driven from Asio, on both sides.
//
// A client connection that speaks HTTP/2 (prior knowledge on a plain entry
// point, or "h2" by ALPN on a TLS one) gets one server session; each of its
// streams is routed by the engine and forwarded as one stream of an
// upstream session to the backend server, pooled per worker and per server,
// many streams on one connection. Bodies are relayed frame by frame: a side's
// window is only opened again once the other side has taken the bytes, so a
// slow reader slows the writer down and nothing buffers a whole stream.
// Trailers, trailers-only answers and stream resets pass through.
//
// Not thread-safe: sessions and pools live on one worker's thread.
//
// The client's side is h2_downstream_session.cpp; the backend's side is
// h2_upstream_session.h (HTTP/2, and HTTP/1.1 in h2_upstream_http1.cpp) with
// its pool, h2_upstream_pool.h; an HTTP/1.1 request forwarded as a stream is
// h2_http1_downstream.cpp; what they share is h2_internal.h.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/gantry/conn.h"
#include "platform/gantry/recycle.h"

namespace zv::platform::gantry {

// The first bytes a client speaking HTTP/2 with prior knowledge sends.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct H2Header {
  std::string name;  // lower case
  std::string value;
};
// Recycled per thread: a request's blocks come and go by the thousand.
using H2Headers = std::vector<H2Header, RecyclingArrays<H2Header>>;

// A request as a client sent it.
struct H2Request {
  std::string method, scheme, authority, path;
  H2Headers headers;  // regular headers
};

// The server a request goes to.
struct H2Target {
  std::string key;  // identifies the pooled connection: "h2c://host:port", "h2://host:port"
  bool tls = false;
  std::string host, port;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // resolved beforehand; empty: resolve now
  std::string url;  // for logs
  // Cleartext HTTP/1.1, one exchange per connection at a time (an "http"
  // server that is not spoken to in HTTP/2).
  bool h1 = false;
};

// What the engine decided for one request.
struct H2Decision {
  unsigned status = 0;  // non-zero: answer this status with `body` instead of forwarding
  std::string body;
  std::shared_ptr<const H2Target> target;  // set once routed to a server; shared with the table
  H2Headers request;  // the forwarded header block, pseudo-headers first
  std::vector<std::string> remove_response;
  H2Headers set_response;  // names in lower case
  // Called once when the client's stream has closed, with the status it was
  // answered (0: none) and the body bytes it was sent.
  std::function<void(unsigned status, uint64_t body_bytes)> done;
  // Set for the engine's own routes: the request body is gathered whole and
  // handed over; `reply` must be called on the session's thread.
  // With `more` set, the body goes on with what it yields, pulled as the
  // client's window opens (an empty piece ends it), and `headers` carry the
  // content-length.
  using Source = std::function<bool(std::string& piece)>;
  using Reply = std::function<void(unsigned status, H2Headers headers, std::string body, Source more)>;
  std::function<void(std::string body, Reply reply)> internal;
};

using H2Router = std::function<void(const H2Request&, H2Decision&)>;

class H2Pool;

// What the sessions of one worker share.
struct H2Env {
  H2Router route;
  std::shared_ptr<boost::asio::ssl::context> upstream_tls;  // offers "h2", then "http/1.1"
  bool insecure_skip_verify = false;
  std::chrono::nanoseconds dial_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};  // a client connection with no stream open
  // From the end of the request to the backend's answer header block; 0: none.
  std::chrono::nanoseconds response_header_timeout{0};
  // A stream whose relay moves no byte either way for this long is ended
  // (504 before the answer's header block, a reset after); gRPC is exempt.
  // 0: none.
  std::chrono::nanoseconds relay_timeout{0};
  std::function<void(std::string_view)> log;  // debug lines
  std::shared_ptr<H2Pool> pool;
};

// The upstream sessions of one worker: a connection that takes another
// exchange is found in constant time.
class H2Pool {
 public:
  virtual ~H2Pool() = default;
  // Closes the connections without an exchange beyond `max_idle` per server.
  virtual void Trim() = 0;
  // Closes every upstream connection; their streams are reset.
  virtual void CloseAll() = 0;
};
std::shared_ptr<H2Pool> NewH2Pool(size_t max_idle);

// One HTTP/1.1 request forwarded as a stream of a pooled HTTP/2 backend
// connection (an "h2c" backend). Used from one coroutine at a time.
class H2Forward {
 public:
  struct Head {
    unsigned status = 0;
    H2Headers headers;
    bool body_follows = true;
  };
  virtual ~H2Forward() = default;
  // Adds request body bytes; waits while the backend lags a window behind.
  // False once the stream has failed.
  virtual boost::asio::awaitable<bool> Write(const char* data, size_t n) = 0;
  // The request body is complete.
  virtual void End() = 0;
  // The answer's header block (or the engine's own answer) has come, maybe
  // before the whole body went out.
  virtual bool Answered() const = 0;
  // The final response header block (or the engine's own answer when the
  // backend could not be reached). False when the stream failed first.
  virtual boost::asio::awaitable<bool> ReadHead(Head& out) = 0;
  // The next bytes of the response body; empty at its end. False when the
  // stream broke off.
  virtual boost::asio::awaitable<bool> ReadSome(std::string& out) = 0;
  // The response trailers, once the body has ended.
  virtual const H2Headers& Trailers() const = 0;
  // Resets the backend stream unless it has ended.
  virtual void Cancel() = 0;
};

// Starts forwarding: the request header block goes out at once.
std::shared_ptr<H2Forward> NewH2Forward(const std::shared_ptr<const H2Env>& env, H2Decision decision, bool has_body,
                                        boost::asio::any_io_executor executor);

// One client connection speaking HTTP/2.
class H2Session {
 public:
  virtual ~H2Session() = default;
  // Serves the connection until it closes. `initial` holds bytes already
  // read from it (the preface, at least in part).
  virtual boost::asio::awaitable<void> Run(std::string initial) = 0;
  // Sends GOAWAY: the streams open go on, no new one is taken, and the
  // connection closes when the last one ends.
  virtual void Shutdown() = 0;
};

// `conn` belongs to `owner`, which the session keeps alive.
std::shared_ptr<H2Session> NewH2Session(Conn& conn, std::shared_ptr<void> owner, std::shared_ptr<const H2Env> env);

}  // namespace zv::platform::gantry
