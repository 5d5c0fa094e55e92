#pragma once

// Private to the engine's HTTP/2 files: one connection to a backend server,
// taken from the pool. It speaks HTTP/2 (streams multiplexed, up to
// kUpstreamStreams at once), or HTTP/1.1 one exchange at a time to an
// "http" server, or to a TLS server that chose it by ALPN
// (h2_upstream_http1.cpp). Each exchange it carries reports to its
// Downstream; it answers 502 or 504 for what it could not get. Lives on one
// worker's thread.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/gantry/h2_internal.h"

namespace zv::platform::gantry::h2 {

class UpstreamPool;

// One connection to a backend server and the exchanges it carries; its
// pool lists it while it takes more.
class UpstreamSession final : public H2Conn {
 public:
  // A connection to `target` over `sock` (not connected yet: Start dials);
  // `h1_hint` when the server chose HTTP/1.1 by ALPN last time, so that it
  // takes one exchange until it has chosen again.
  UpstreamSession(std::shared_ptr<const H2Env> env, std::weak_ptr<UpstreamPool> pool, H2Target target, tcp::socket sock,
                  bool h1_hint);

  const std::string& key() const { return target_.key; }
  asio::any_io_executor get_executor() { return conn_->get_executor(); }

  // Takes one more stream unless the connection is going away or full.
  bool Usable() const {
    if (dead() || goaway_) return false;
    // HTTP/1.1 carries one exchange at a time.
    if (h1_ || h1_hint_) return streams_.empty() && pending_.empty() && !cur_;
    if (!ng_) return pending_.size() < kUpstreamStreams;
    size_t max = nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return streams_.size() < std::min(max, kUpstreamStreams);
  }
  // Connected, and carrying no exchange.
  bool Idle() const { return !dead() && (ng_ || h1_) && streams_.empty() && pending_.empty() && !cur_; }

  // Where the pool lists this connection (the pool's own bookkeeping).
  static constexpr size_t kUnlisted = static_cast<size_t>(-1);
  size_t all_at = kUnlisted;   // in every connection of its server
  size_t free_at = kUnlisted;  // in those that take another exchange
  bool counted_idle = false;

  // Carries `ex` from now on: sent at once, or queued until the
  // connection is up (or, on HTTP/1.1, until the exchange before it ends).
  void Add(std::shared_ptr<Exchange> ex);

  // Resets the backend stream of an exchange whose client has gone.
  void Reset(Exchange& ex, uint32_t code);

  // The client has more request body for `ex` (or its end).
  void ResumeRequest(Exchange& ex) {
    if (h1_) return Wake();
    if (!ex.up_open || !ex.req.deferred || dead()) return;
    ex.req.deferred = false;
    nghttp2_session_resume_data(ng_, ex.up_id);
    ScheduleFlush();
  }

  // The client took `n` bytes of the answer of stream `id`: the backend's
  // window opens by as much.
  void Consumed(int32_t id, size_t n) {
    if (h1_) return Wake();
    if (dead()) return;
    nghttp2_session_consume(ng_, id, n);
    ScheduleFlush();
  }

  // Dials (resolving, TLS and ALPN), then serves the connection until it
  // dies; what waited for it is answered 502 or 504 when the dial fails.
  awaitable<void> Start();

  // Gives the backend the configured time for its answer header block, once
  // the request has gone out whole.
  void StartHeaderTimer(const std::shared_ptr<Exchange>& ex);

 private:
  static bool IsGrpc(const H2Headers& headers);

  // Every exchange but a gRPC one (whose streams may rightly stay quiet)
  // gets the relay's inactivity limit.
  void StartRelayTimer(const std::shared_ptr<Exchange>& ex);
  void ArmRelayTimer(const std::shared_ptr<Exchange>& ex);
  void RelayTimedOut(const std::shared_ptr<Exchange>& ex);

  void HeaderTimedOut(const std::shared_ptr<Exchange>& ex);

  // Ends the backend's side of an exchange that is given up.
  void DropStream(const std::shared_ptr<Exchange>& ex);

  // HTTP/1.1 (h2_upstream_http1.cpp), for an "http" server or a TLS server
  // that chose it by ALPN.
  awaitable<void> ServeH1();
  // Writes each exchange's request as it becomes the current one.
  awaitable<void> WriterH1();
  awaitable<void> WriteH1(std::shared_ptr<Exchange> ex);
  bool ParseH1(boost::beast::flat_buffer& buf, bool eof);
  void NextH1();
  void NewParser();
  void Wake() {
    if (wake_read_) wake_read_->cancel();
    if (wake_write_) wake_write_->cancel();
  }
  // Tells the pool that what the connection can take may have changed.
  void Changed();
  static awaitable<void> WaitOn(asio::steady_timer& t);

  void Submit(std::shared_ptr<Exchange> ex);
  void OnDead() override;
  void FailPending(unsigned status, const std::string& why);

  static ssize_t ReadRequest(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*);

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user);
  static int OnClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);

  std::shared_ptr<Exchange> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  std::shared_ptr<const H2Env> env_;
  std::weak_ptr<UpstreamPool> pool_;
  H2Target target_;
  std::unique_ptr<Conn> owned_;
  std::vector<std::shared_ptr<Exchange>> pending_;
  bool goaway_ = false;
  bool h1_hint_ = false;  // the server chose HTTP/1.1 last time
  bool h1_ = false;       // it did on this connection
  std::shared_ptr<Exchange> cur_;  // the HTTP/1.1 exchange in progress
  // Exchanges begun on the connection, and of those the writer has taken
  // (counted: a new exchange may sit where an old one was).
  uint64_t exchanges_ = 0, written_ = 0;
  std::string head_;  // the request head being written
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
  size_t head_fields_ = 0;  // fields of the header block: those after it are trailers
  std::unique_ptr<asio::steady_timer> wake_read_, wake_write_;
};

}  // namespace zv::platform::gantry::h2
