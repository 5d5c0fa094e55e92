#pragma once

// Private to the engine's HTTP/2 files: what the client's side
// (h2_downstream_session.cpp), the backend's side (h2_upstream_session.h,
// h2_upstream_pool.h) and the HTTP/1.1 requests forwarded as streams
// (h2_http1_downstream.cpp) share. An Exchange is one request on its way
// through: a stream of the downstream connection (or an HTTP/1.1 request)
// and its stream on the upstream connection, each side holding it. All of
// it lives on one worker's thread.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "platform/gantry/conn.h"
#include "platform/gantry/h2.h"
#include "platform/gantry/recycle.h"

namespace zv::platform::gantry::h2 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

inline constexpr size_t kReadSize = 64 * 1024;
inline constexpr size_t kWriteBatch = 64 * 1024;
inline constexpr int32_t kStreamWindow = 1 << 20;
inline constexpr int32_t kConnWindow = 16 << 20;
inline constexpr uint32_t kMaxStreams = 1024;
// Streams per backend connection before another one opens: backends (gRPC's
// among them) serve one connection's frames on one thread at a time.
inline constexpr size_t kUpstreamStreams = 8;
// An engine route's request body is read whole, up to this.
inline constexpr size_t kMaxInternalBody = 16 << 20;
// What of a request body is read and dropped once its answer is over, before
// the client is told to stop.
inline constexpr uint64_t kMaxDiscard = 64 << 20;
inline constexpr std::chrono::seconds kDiscardTime{5};
// The most a header block (or trailer block) may decode to, counted as
// RFC 9113 6.5.2 does; a stream past it is reset.
inline constexpr size_t kMaxHeaderList = 64 * 1024;

struct Exchange;
class UpstreamSession;

// The side a request came from: an HTTP/2 client stream, or an HTTP/1.1
// request of the engine.
class Downstream {
 public:
  virtual ~Downstream() = default;
  virtual void SubmitResponse(Exchange& ex, bool end) = 0;  // the final header block came
  virtual void ResumeResponse(Exchange& ex) = 0;            // more body, or its end
  virtual void Consumed(int32_t id, size_t n) = 0;          // request bytes the backend took
  virtual void Answer(Exchange& ex, unsigned status, std::string body) = 0;
  virtual void Reset(Exchange& ex, uint32_t code) = 0;
};

// A buffered body of one direction, with its end and its trailers.
struct Body {
  std::string data;
  size_t off = 0;
  bool eof = false;
  H2Decision::Source more;  // the rest, pulled once `data` is sent
  bool deferred = false;  // the sending side waits for data
  H2Headers trailers;

  size_t size() const { return data.size() - off; }
  void Append(const uint8_t* p, size_t n) {
    if (off == data.size()) {
      data.clear();
      off = 0;
    } else if (off > 256 * 1024) {
      data.erase(0, off);
      off = 0;
    }
    data.append(reinterpret_cast<const char*>(p), n);
  }
};

// One request: a stream of the client connection and its stream on the
// backend connection.
struct Exchange {
  size_t header_bytes = 0;  // decoded so far, both directions' blocks together
  std::weak_ptr<Downstream> down;
  int32_t down_id = 0;
  bool down_open = true;
  std::weak_ptr<UpstreamSession> up;
  int32_t up_id = 0;
  bool up_open = false;

  H2Request request;
  H2Decision decision;
  Body req;  // client to backend
  Body res;  // backend to client
  unsigned status = 0;
  // An error of ours answered the gRPC way (200 on the wire): the status it
  // stands for, which the log and the counters show.
  unsigned error_status = 0;
  H2Headers res_headers;
  bool res_final = false;      // the final response header block came
  bool res_submitted = false;  // and went to the client
  bool own_answer = false;     // the body is ours: nothing to give back upstream
  bool internal_running = false;  // an engine route has the request
  bool req_sent = false;       // the whole request went to the backend
  uint64_t sent = 0;           // response body bytes handed to the client
  // The answer is over but the client still sends: what comes is dropped,
  // up to kMaxDiscard bytes or for kDiscardTime.
  bool discarding = false;
  uint64_t discarded = 0;
  std::unique_ptr<asio::steady_timer> discard_timer;
  std::unique_ptr<asio::steady_timer> header_timer;  // the backend's time to answer
  // The relay's inactivity limit: armed from the hand-over to the backend,
  // pushed on by every byte that moves either way.
  std::unique_ptr<asio::steady_timer> relay_timer;
  std::chrono::steady_clock::time_point last_moved{};

  void StopHeaderTimer() {
    if (header_timer) header_timer->cancel();
  }
  void Moved() {
    if (relay_timer) last_moved = std::chrono::steady_clock::now();
  }

  // The client's stream is over: reports it once.
  void Done() {
    if (auto done = std::move(decision.done)) {
      decision.done = nullptr;
      done(res_submitted ? (error_status != 0 ? error_status : status) : 0, sent);
    }
  }
};

// nghttp2's name-value pairs over `hs`, which must outlive them.
std::vector<nghttp2_nv> Nva(const H2Headers& hs);

// The fields HTTP/2 does not carry (RFC 9113 8.2.2), in lower case.
inline bool ConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

// One connection with an nghttp2 session on it, fed from Asio reads and
// flushed by Asio writes: the base of both sides' sessions, which set `ng_`
// up and own `conn_`'s lifetime.
class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  virtual ~H2Conn() {
    if (ng_) nghttp2_session_del(ng_);
  }

  nghttp2_session* ng() const { return ng_; }
  bool dead() const { return dead_; }

  // Writes what the session has to send, once the current write is done.
  // Deferred to the loop so that no session is driven from within another's
  // callbacks.
  void ScheduleFlush() {
    if (flush_posted_ || dead_) return;
    flush_posted_ = true;
    asio::post(conn_->get_executor(), [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->Flush();
    });
  }

  // Writes what the session has to send now, unless a write is under way
  // (its end writes the rest); a session with nothing left to do either way
  // is killed.
  void Flush();

  // Closes the connection; every stream on it ends.
  void Kill();

 protected:
  // The connection has died: the side ends or hands on its streams.
  virtual void OnDead() = 0;

  // Feeds `initial`, then every read, to the session until the
  // connection ends.
  awaitable<void> ReadLoop(std::string initial);

  Conn* conn_ = nullptr;
  nghttp2_session* ng_ = nullptr;
  // Nodes recycled: one comes and goes per stream.
  using Streams = std::unordered_map<int32_t, std::shared_ptr<Exchange>, std::hash<int32_t>, std::equal_to<int32_t>,
                                     Recycling<std::pair<const int32_t, std::shared_ptr<Exchange>>>>;
  Streams streams_;

 private:
  std::string out_;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool dead_ = false;
};

// Data source of a stream: the bytes of `body`, then its trailers. What it
// hands on is given back to the sending side's window.
ssize_t ReadBody(nghttp2_session* session, int32_t stream_id, Body& body, uint8_t* buf, size_t length,
                 uint32_t* flags, const std::function<void(size_t)>& consumed);

// nghttp2's own allocations (streams, frames, header tables) from the
// thread's recycled blocks: a dozen per stream would otherwise each go
// through malloc.
nghttp2_mem* RecyclingMem();

// The session options of both sides (windows are opened by hand); the
// caller deletes them.
nghttp2_option* Options();

// The first SETTINGS of a session, and its connection window.
void SubmitSettings(nghttp2_session* ng, bool server);

}  // namespace zv::platform::gantry::h2
