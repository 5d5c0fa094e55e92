#pragma once

// One client connection of the engine: TLS handshake, HTTP/2 by ALPN or
// preface (handed to an H2Session), else HTTP/1.1 requests one after the
// other. Each request is an Exchange that goes through named steps: match,
// pick, build the upstream head, acquire a connection, relay the request,
// relay the response, log. Lives on its worker's thread.

#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/gantry/access_log.h"
#include "platform/gantry/engine.h"
#include "platform/gantry/http1_checks.h"

namespace zv::platform::gantry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// Whether a body read failed on a malformed body rather than a lost client.
bool BadBody(const boost::beast::error_code& ec);

// Reads from `s` into `b` until `p` holds a whole header, with the results
// of Beast's async_read_header (end_of_stream when the stream ended before
// any byte, partial_message when it ended inside the header,
// buffer_overflow when `b` is full), in one coroutine rather than Beast's
// and Asio's composed operations.
template <class Stream, bool isRequest>
boost::asio::awaitable<boost::beast::error_code> ReadHeader(Stream& s, boost::beast::flat_buffer& b,
                                                           boost::beast::http::basic_parser<isRequest>& p) {
  namespace http = boost::beast::http;
  boost::beast::error_code ec;
  while (!p.is_header_done()) {
    if (b.size() > 0) {
      b.consume(p.put(b.data(), ec));
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
      ec = {};
    }
    const size_t limit = b.max_size() - b.size();
    const size_t size = std::min(std::max<size_t>(512, b.capacity() - b.size()), std::min<size_t>(65536, limit));
    if (size == 0) co_return http::error::buffer_overflow;
    auto [read_ec, n] = co_await s.async_read_some(b.prepare(size), boost::asio::as_tuple(boost::asio::use_awaitable));
    b.commit(n);
    if (read_ec == boost::asio::error::eof) {
      if (!p.got_some()) co_return http::error::end_of_stream;
      p.put_eof(ec);
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
  co_return ec;
}

// The state of one HTTP/1.1 request while it is served.
struct Exchange {
  explicit Exchange(RequestParser& p) : parser(p), req(p.get()) {}

  RequestParser& parser;
  boost::beast::http::request<boost::beast::http::buffer_body>& req;
  unsigned version = 11;
  bool keep_alive = false;
  std::string_view target, path;  // origin form
  std::string_view host;           // the Host field once admitted
  std::string absolute_target;     // the origin form of an absolute-form target
  int hops = 0;                    // engines the request has passed
  bool relay_timeouts = true;      // false for gRPC

  // Routing.
  std::shared_ptr<const Snapshot> snap;  // keeps fe, backend and server alive
  const LogSelection* fields = nullptr;
  bool logging = false;
  LogRecord rec;
  RouteMatch match;
  const CompiledFrontend* fe = nullptr;
  const BackendRt* backend = nullptr;
  const ServerRt* server = nullptr;

  // The request as it goes upstream.
  bool has_body = false;
  bool req_chunked = false;
  bool expect_continue = false;
  bool upgrade = false;
  std::optional<uint64_t> req_length;
  uint64_t req_left = 0;         // raw body bytes still to relay
  bool body_in_header = false;   // the whole body went with the header
  bool body_started = false;     // request body bytes consumed: the parser cannot drain any more
  size_t prefetched = 0;         // body bytes read into the relay buffer before the upstream was chosen
  size_t written = 0;            // bytes written upstream by the current attempt
  bool early = false;            // the origin answered before it had the whole body

  // The upstream side.
  std::unique_ptr<Conn> up;
  bool reused = false;
  boost::beast::error_code up_ec;
  std::optional<ResponseParser> rp;
  std::chrono::steady_clock::time_point origin_start;
  bool client_failed = false;  // writing the response failed
  bool origin_failed = false;  // the origin broke off its body
};

// An Exchange in room taken from its worker's spares and handed back when
// the request is over: the request's state is neither allocated nor part of
// Serve's coroutine frame, which then stays small enough for Asio's frame
// cache. Lives on the worker's thread.
class PooledExchange {
 public:
  PooledExchange(Worker& w, RequestParser& parser) : worker_(w) {
    static_assert(alignof(Exchange) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "room from new[] holds an Exchange");
    if (!w.spare_exchanges.empty()) {
      room_ = std::move(w.spare_exchanges.back());
      w.spare_exchanges.pop_back();
    } else {
      room_ = std::make_unique_for_overwrite<unsigned char[]>(sizeof(Exchange));
    }
    x_ = new (room_.get()) Exchange(parser);
  }
  ~PooledExchange();
  PooledExchange(const PooledExchange&) = delete;
  PooledExchange& operator=(const PooledExchange&) = delete;

  Exchange& operator*() { return *x_; }

 private:
  Worker& worker_;
  std::unique_ptr<unsigned char[]> room_;
  Exchange* x_;
};

// Relay buffers a worker keeps for its sessions' next requests.
inline constexpr size_t kMaxSpareRelays = 16;
// Read buffers and head strings a worker keeps for its next requests.
inline constexpr size_t kMaxSpareBuffers = 16;
// What the first read of an upstream answer may take: a head with a body of
// 4 KiB behind it.
inline constexpr size_t kUpstreamReadAhead = 8 * 1024;
// What a client's read buffer starts with: most request heads fit.
inline constexpr size_t kClientReadAhead = 1024;
// How long a connection waits for its next request inside its coroutine
// before it parks.
inline constexpr std::chrono::milliseconds kParkAfter{100};
// The capacity of a head string that goes back to the worker: a larger one
// (a long head, a small body sent with it) is let go.
inline constexpr size_t kKeptHeadBytes = 16 * 1024;

struct Session;

// Places the operation of a parked connection's wait in its session's
// `park_room` (anything else, or anything larger, on the heap).
template <class T>
struct ParkAllocator {
  using value_type = T;
  Session* session;

  explicit ParkAllocator(Session* s) : session(s) {}
  template <class U>
  ParkAllocator(const ParkAllocator<U>& other) : session(other.session) {}  // NOLINT: rebinding
  T* allocate(size_t n);
  void deallocate(T* p, size_t n);
  template <class U>
  bool operator==(const ParkAllocator<U>& other) const {
    return session == other.session;
  }
};

struct Session : std::enable_shared_from_this<Session> {
  Session(Engine& s, Worker& w, EntryPointRt& e, boost::asio::ip::tcp::socket sock);

  Engine& srv;
  Worker& worker;
  EntryPointRt& ep;
  Conn client;
  // The read buffers and the head string are the worker's while the
  // connection waits for its next request: an idle connection holds no
  // buffer of its own.
  boost::beast::flat_buffer buffer{kMaxReadBuffer};
  boost::beast::flat_buffer up_buffer{kMaxReadBuffer};
  std::string out;  // the next header block (and small body) to write
  std::unique_ptr<char[]> relay;
  bool idle = true;
  // While an upstream exchange is under way: since when. The sweeper ends
  // the exchange of a client that has closed meanwhile.
  std::optional<SteadyClock::time_point> upstream_since;
  bool linger = false;  // unread input may follow a refusal: drain it before closing
  // The current request's chunked body as checked so far, and how many bytes
  // at the front of `buffer` the check has seen.
  ChunkFraming framing;
  size_t framing_seen = 0;
  Conn* up_active = nullptr;  // the upstream connection in use, for the sweeper
  std::weak_ptr<H2Session> h2;  // set once the client speaks HTTP/2; owned by RunH2
  std::string client_ip;
  uint16_t client_port = 0;
  unsigned answered = 0;  // the status given to the current HTTP/1.1 request, 0 until one is
  // Run returned to wait for the next request outside its coroutine
  // (`parked`); Run is called again once the socket is readable or the wait
  // failed (`resumed`, `wait_ec`).
  bool parked = false;
  bool resumed = false;
  boost::system::error_code wait_ec;
  // Since when Run has been waiting for the next request, and whether the
  // sweeper has cancelled that wait for it to park.
  std::optional<SteadyClock::time_point> waiting_since;
  bool park_asked = false;
  // Where the session is listed among its worker's.
  std::list<Session*>::iterator listed;
  // Room for the one wait a parked connection has pending: parking
  // allocates nothing, and the wait takes no more than it needs.
  static constexpr size_t kParkRoom = 224;
  alignas(std::max_align_t) unsigned char park_room[kParkRoom];
  bool park_room_used = false;

  // Taken when a body streams, not for what fits the read buffers.
  char* RelayBuffer() {
    if (!relay) {
      if (!worker.spare_relays.empty()) {
        relay = std::move(worker.spare_relays.back());
        worker.spare_relays.pop_back();
      } else {
        relay = std::make_unique<char[]>(srv.options.relay_buffer);
      }
    }
    return relay.get();
  }
  // Gives `b` at least `ahead` bytes of room from the worker's spares (or a
  // new allocation) unless it holds some already.
  void ReadyReadBuffer(boost::beast::flat_buffer& b, size_t ahead) {
    if (b.capacity() > 0) return;
    if (!worker.spare_read_buffers.empty()) {
      b = std::move(worker.spare_read_buffers.back());
      worker.spare_read_buffers.pop_back();
    }
    if (b.capacity() < ahead) b.reserve(ahead);
  }
  // Hands an empty read buffer back to the worker.
  void ReleaseReadBuffer(boost::beast::flat_buffer& b) {
    if (b.size() > 0 || b.capacity() == 0) return;
    if (worker.spare_read_buffers.size() < kMaxSpareBuffers) {
      b.clear();
      worker.spare_read_buffers.push_back(std::move(b));
    }
    b = boost::beast::flat_buffer(kMaxReadBuffer);
  }
  // Gives the upstream read buffer room for a response head with a body of
  // a few KiB behind it, so that both come in one read and go out in one write.
  void ReadyUpBuffer() {
    if (up_buffer.size() == 0 && up_buffer.capacity() < kUpstreamReadAhead) {
      ReleaseReadBuffer(up_buffer);
      ReadyReadBuffer(up_buffer, kUpstreamReadAhead);
    }
  }
  // The head string, from the worker's spares once a request needs one.
  void ReadyOut() {
    if (out.capacity() > std::string().capacity() || worker.spare_heads.empty()) return;
    out = std::move(worker.spare_heads.back());
    worker.spare_heads.pop_back();
  }
  // Hands the relay buffer, the upstream buffer and the head string back to
  // the worker once a request is over (on the worker's thread). The client's
  // read buffer goes too unless it holds the start of the next request.
  void ReleaseBuffers(bool client_buffer) {
    if (relay && worker.spare_relays.size() < kMaxSpareRelays) worker.spare_relays.push_back(std::move(relay));
    relay.reset();
    ReleaseReadBuffer(up_buffer);
    if (client_buffer) ReleaseReadBuffer(buffer);
    if (out.capacity() > std::string().capacity()) {
      if (out.capacity() <= kKeptHeadBytes && worker.spare_heads.size() < kMaxSpareBuffers) {
        out.clear();
        worker.spare_heads.push_back(std::move(out));
      }
      std::string().swap(out);
    }
  }

  // The connection, from handshake to close; on plain TCP it returns
  // parked between requests and is run again (see Engine::Launch).
  boost::asio::awaitable<void> Run();

 private:
  enum class Sent { kOk, kClientGone, kBadRequest, kFailed };

  enum class Protocol { kNone, kHttp1, kHttp2 };
  boost::asio::awaitable<Protocol> SniffH2();
  boost::asio::awaitable<void> RunH2();
  boost::asio::awaitable<bool> WriteSimple(unsigned status, std::string_view body, unsigned version, bool keep_alive,
                                           bool head = false);
  boost::asio::awaitable<bool> DrainBody(RequestParser& parser);
  // Reads the next piece of the request body into the relay buffer (`got`
  // bytes, maybe none); an error when the client failed or its body is
  // malformed (see BadBody).
  boost::asio::awaitable<boost::beast::error_code> ReadBodyPiece(RequestParser& parser, size_t& got);
  // Re-arms the client's inactivity deadline while a request streams in.
  void ArmClientRead();
  // Refuses a request whose framing cannot be trusted: 400, then close.
  boost::asio::awaitable<bool> Refuse(Exchange& x, std::string_view why);
  boost::asio::awaitable<void> Tunnel(Conn& up);
  boost::asio::awaitable<void> Close();

  // Reads the next request head and serves it: true when the connection
  // may carry another request.
  boost::asio::awaitable<bool> Next();
  // One request: true when the connection may carry the next one.
  boost::asio::awaitable<bool> Serve(RequestParser& parser);
  boost::asio::awaitable<bool> ServeInternal(RequestParser& parser, const InternalRouter::Found& found);

  // The steps of Serve.
  // Reads the head strictly (framing, Host, target form, hops); false when
  // the request was answered here.
  boost::asio::awaitable<bool> Admit(Exchange& x, bool& keep);
  void Begin(Exchange& x);
  bool MatchRoute(Exchange& x);
  void BuildHead(Exchange& x);
  boost::asio::awaitable<boost::beast::error_code> AcquireUpstream(Exchange& x);
  boost::asio::awaitable<Sent> SendRequest(Exchange& x);
  boost::asio::awaitable<Sent> WriteRequest(Exchange& x);
  // The body after the head: raw bytes of a known length, or chunks.
  boost::asio::awaitable<Sent> SendBody(Exchange& x);
  // Ends (true) once `up` has something to read that is not an interim
  // answer: the origin answered, or closed, before taking the whole body.
  boost::asio::awaitable<bool> WatchEarlyAnswer(Conn& up);
  boost::asio::awaitable<bool> RelayResponse(Exchange& x);

  // The steps of RelayResponse.
  struct ResponseShape {
    bool switching = false;  // 101 to a request that asked for an upgrade
    bool bodyless = false;
    bool chunk_out = false;  // chunked to the client
    bool upstream_reusable = false;
    std::optional<uint64_t> length;  // the body's, when the origin gave it
  };
  // Relays one interim answer and reads the next head (its failure in
  // `x.up_ec`); false when the client is gone.
  boost::asio::awaitable<bool> RelayInterim(Exchange& x);
  // Builds the client's head in `out` from the origin's.
  ResponseShape BuildResponseHead(Exchange& x);
  boost::asio::awaitable<bool> SwitchProtocols(Exchange& x);
  // The body relays: what failed is noted in `x`.
  boost::asio::awaitable<void> RelayKnownLength(Exchange& x, uint64_t left);
  boost::asio::awaitable<void> RelayDecoded(Exchange& x, bool chunk_out);
  // The inactivity limit of a relay (none for gRPC).
  Duration RelayTimeout(const Exchange& x) const {
    return x.relay_timeouts ? srv.options.relay_timeout : Duration::zero();
  }
  // Writes to the client and re-arms its relay deadline; false on failure.
  template <class Buffers>
  boost::asio::awaitable<bool> WriteClient(Exchange& x, const Buffers& bufs);
  boost::asio::awaitable<bool> ForwardH2(Exchange& x);
  // The engine answers itself (after draining the request body).
  boost::asio::awaitable<bool> Answer(Exchange& x, unsigned status, std::string_view body);
  // Answers 502 or 504 for an upstream failure.
  boost::asio::awaitable<bool> Fail(Exchange& x, const boost::beast::error_code& ec);
  void FinishLog(Exchange& x, const boost::beast::http::fields* response_headers);

  boost::asio::awaitable<boost::beast::error_code> Connect(const ServerRt& server, std::unique_ptr<Conn>& up);
};

inline PooledExchange::~PooledExchange() {
  x_->~Exchange();
  if (worker_.spare_exchanges.size() < kMaxSpareBuffers) worker_.spare_exchanges.push_back(std::move(room_));
}

template <class T>
T* ParkAllocator<T>::allocate(size_t n) {
  if (!session->park_room_used && n * sizeof(T) <= Session::kParkRoom && alignof(T) <= alignof(std::max_align_t)) {
    session->park_room_used = true;
    return reinterpret_cast<T*>(session->park_room);
  }
  if constexpr (alignof(T) > alignof(std::max_align_t)) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
  }
  return static_cast<T*>(::operator new(n * sizeof(T)));
}

template <class T>
void ParkAllocator<T>::deallocate(T* p, size_t) {
  if (reinterpret_cast<unsigned char*>(p) == session->park_room) {
    session->park_room_used = false;
    return;
  }
  if constexpr (alignof(T) > alignof(std::max_align_t)) {
    ::operator delete(p, std::align_val_t(alignof(T)));
    return;
  }
  // Unsized: not every compiler we build with declares the sized forms.
  ::operator delete(p);
}

}  // namespace zv::platform::gantry
