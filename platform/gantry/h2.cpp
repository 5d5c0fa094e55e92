#include "platform/gantry/h2.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/gantry/recycle.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 16 << 20;
constexpr uint32_t kMaxStreams = 1024;
// Streams per backend connection before another one opens: backends (gRPC's
// among them) serve one connection's frames on one thread at a time.
constexpr size_t kUpstreamStreams = 8;
// An engine route's request body is read whole, up to this.
constexpr size_t kMaxInternalBody = 16 << 20;
// What of a request body is read and dropped once its answer is over, before
// the client is told to stop.
constexpr uint64_t kMaxDiscard = 64 << 20;
constexpr std::chrono::seconds kDiscardTime{5};

class H2Conn;
class ServerConn;
struct Exchange;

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
class ClientConn;
class Pool;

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
// The most a header block (or trailer block) may decode to, counted as
// RFC 9113 6.5.2 does; a stream past it is reset.
constexpr size_t kMaxHeaderList = 64 * 1024;

struct Exchange {
  size_t header_bytes = 0;  // decoded so far, both directions' blocks together
  std::weak_ptr<Downstream> down;
  int32_t down_id = 0;
  bool down_open = true;
  std::weak_ptr<ClientConn> up;
  int32_t up_id = 0;
  bool up_open = false;

  H2Request request;
  H2Decision decision;
  Body req;  // client to backend
  Body res;  // backend to client
  unsigned status = 0;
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
      done(res_submitted ? status : 0, sent);
    }
  }
};

std::vector<nghttp2_nv> Nva(const H2Headers& hs) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(hs.size());
  for (const auto& h : hs) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(h.name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(),
                             h.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

bool ConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

// One connection with an nghttp2 session on it, fed from Asio reads and
// flushed by Asio writes.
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

  void Flush() {
    if (writing_ || dead_ || !ng_) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) {
        Kill();
        return;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) Kill();
      return;
    }
    writing_ = true;
    asio::async_write(*conn_, asio::buffer(out_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) {
        self->Kill();
        return;
      }
      self->Flush();
    });
  }

  // Closes the connection; every stream on it ends.
  void Kill() {
    if (dead_) return;
    dead_ = true;
    conn_->Close();
    OnDead();
  }

 protected:
  virtual void OnDead() = 0;

  awaitable<void> ReadLoop(std::string initial) {
    auto self = shared_from_this();
    if (!initial.empty()) {
      ssize_t r = nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
      if (r < 0) {
        Flush();
        Kill();
        co_return;
      }
    }
    Flush();
    auto buf = std::make_unique<uint8_t[]>(kReadSize);
    while (!dead_) {
      auto [ec, n] = co_await conn_->async_read_some(asio::buffer(buf.get(), kReadSize), asio::as_tuple(use_awaitable));
      if (dead_) break;
      if (n > 0) {
        ssize_t r = nghttp2_session_mem_recv(ng_, buf.get(), n);
        if (r < 0) {
          Flush();  // the GOAWAY nghttp2 queued, if the write still goes
          break;
        }
      }
      if (ec) break;
      Flush();
      if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_) && !writing_) break;
    }
    Kill();
  }

  Conn* conn_ = nullptr;
  nghttp2_session* ng_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Exchange>> streams_;

 private:
  std::string out_;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool dead_ = false;
};

// Data source of a stream: the bytes of `body`, then its trailers. What it
// hands on is given back to the sending side's window.
ssize_t ReadBody(nghttp2_session* session, int32_t stream_id, Body& body, uint8_t* buf, size_t length,
                 uint32_t* flags, const std::function<void(size_t)>& consumed) {
  if (body.size() == 0 && body.more && !body.eof) {
    std::string piece;
    if (!body.more(piece)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (piece.empty()) {
      body.eof = true;
      body.more = nullptr;
    } else {
      body.data = std::move(piece);
      body.off = 0;
    }
  }
  size_t n = std::min(length, body.size());
  if (n > 0) {
    std::memcpy(buf, body.data.data() + body.off, n);
    body.off += n;
    consumed(n);
  }
  if (body.size() == 0) {
    if (body.eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!body.trailers.empty()) {
        auto nva = Nva(body.trailers);
        if (nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()) == 0) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
    } else if (n == 0) {
      body.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// nghttp2's own allocations (streams, frames, header tables) from the
// thread's recycled blocks: a dozen per stream would otherwise each go
// through malloc.
nghttp2_mem* RecyclingMem() {
  static nghttp2_mem mem{
      nullptr, [](size_t n, void*) { return RecyclingHeap::Malloc(n); }, [](void* p, void*) { RecyclingHeap::Free(p); },
      [](size_t count, size_t n, void*) { return RecyclingHeap::Calloc(count, n); },
      [](void* p, size_t n, void*) { return RecyclingHeap::Realloc(p, n); }};
  return &mem;
}

nghttp2_option* Options() {
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  return opt;
}

void SubmitSettings(nghttp2_session* ng, bool server) {
  std::vector<nghttp2_settings_entry> iv{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)}};
  if (server) iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams});
  else iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0, kConnWindow);
}

// ---------------------------------------------------------------------------
// Backend side

class ClientConn final : public H2Conn {
 public:
  ClientConn(std::shared_ptr<const H2Env> env, std::weak_ptr<Pool> pool, H2Target target, tcp::socket sock,
             bool h1_hint)
      : env_(std::move(env)), pool_(std::move(pool)), target_(std::move(target)), h1_hint_(h1_hint) {
    if (target_.h1) h1_hint_ = true;
    if (target_.tls) owned_ = std::make_unique<Conn>(std::move(sock), *env_->upstream_tls);
    else owned_ = std::make_unique<Conn>(std::move(sock));
    conn_ = owned_.get();
  }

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

  void Add(std::shared_ptr<Exchange> ex) {
    ex->up = std::static_pointer_cast<ClientConn>(shared_from_this());
    StartRelayTimer(ex);
    if (h1_) {
      pending_.push_back(std::move(ex));
      NextH1();
    } else if (!ng_) {
      pending_.push_back(std::move(ex));
    } else {
      Submit(std::move(ex));
      ScheduleFlush();
    }
    Changed();
  }

  // Resets the backend stream of an exchange whose client has gone.
  void Reset(Exchange& ex, uint32_t code) {
    if (dead()) return;
    const size_t queued = pending_.size();
    std::erase_if(pending_, [&ex](const auto& p) { return p.get() == &ex; });
    if (!ng_ && !h1_) {
      // Still connecting: a connection nobody waits for any more is not
      // left to join the idle ones.
      if (pending_.empty() && queued > 0) Kill();
      return;
    }
    if (h1_) {
      // An HTTP/1.1 exchange is only cancelled by closing its connection.
      if (ex.up_open && cur_.get() == &ex) Kill();
      else Changed();
      return;
    }
    if (!ex.up_open) return;
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, ex.up_id, code);
    ScheduleFlush();
  }

  void ResumeRequest(Exchange& ex) {
    if (h1_) return Wake();
    if (!ex.up_open || !ex.req.deferred || dead()) return;
    ex.req.deferred = false;
    nghttp2_session_resume_data(ng_, ex.up_id);
    ScheduleFlush();
  }

  void Consumed(int32_t id, size_t n) {
    if (h1_) return Wake();
    if (dead()) return;
    nghttp2_session_consume(ng_, id, n);
    ScheduleFlush();
  }

  awaitable<void> Start();

  // Gives the backend the configured time for its answer header block, once
  // the request has gone out whole.
  void StartHeaderTimer(const std::shared_ptr<Exchange>& ex) {
    if (!ex || env_->response_header_timeout <= std::chrono::nanoseconds::zero() || ex->res_final || ex->header_timer) {
      return;
    }
    ex->header_timer = std::make_unique<asio::steady_timer>(conn_->get_executor(), env_->response_header_timeout);
    std::weak_ptr<ClientConn> weak = std::static_pointer_cast<ClientConn>(shared_from_this());
    std::weak_ptr<Exchange> wex = ex;
    ex->header_timer->async_wait([weak, wex](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      auto ex = wex.lock();
      if (self && ex) self->HeaderTimedOut(ex);
    });
  }

 private:
  static bool IsGrpc(const H2Headers& headers) {
    for (const auto& h : headers) {
      if (zv::platform::strings::EqualFoldAscii(h.name, "content-type") && h.value.size() >= 16 &&
          zv::platform::strings::EqualFoldAscii(std::string_view(h.value).substr(0, 16), "application/grpc")) {
        return true;
      }
    }
    return false;
  }

  // Every exchange but a gRPC one (whose streams may rightly stay quiet)
  // gets the relay's inactivity limit.
  void StartRelayTimer(const std::shared_ptr<Exchange>& ex) {
    if (env_->relay_timeout <= std::chrono::nanoseconds::zero() || IsGrpc(ex->decision.request)) return;
    if (ex->relay_timer) ex->relay_timer->cancel();  // handed on from a connection that died
    ex->relay_timer = std::make_unique<asio::steady_timer>(conn_->get_executor());
    ex->Moved();
    ArmRelayTimer(ex);
  }
  void ArmRelayTimer(const std::shared_ptr<Exchange>& ex) {
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(env_->relay_timeout);
    ex->relay_timer->expires_at(ex->last_moved + limit);
    std::weak_ptr<ClientConn> weak = std::static_pointer_cast<ClientConn>(shared_from_this());
    std::weak_ptr<Exchange> wex = ex;
    ex->relay_timer->async_wait([weak, wex, limit](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      auto ex = wex.lock();
      if (!self || !ex || !ex->down_open) return;
      if (!ex->up_open && ex->up_id != 0) return;  // the backend is done with it
      // Something moved meanwhile, or it still waits for a connection (the
      // dial has its own limit).
      if (std::chrono::steady_clock::now() - ex->last_moved < limit || ex->up_id == 0) {
        return self->ArmRelayTimer(ex);
      }
      self->RelayTimedOut(ex);
    });
  }
  void RelayTimedOut(const std::shared_ptr<Exchange>& ex) {
    if (env_->log) env_->log("'" + target_.url + "': the relay moved nothing in time");
    ex->up_open = false;
    ex->StopHeaderTimer();
    if (auto down = ex->down.lock()) {
      if (!ex->res_final) down->Answer(*ex, 504, "Gateway Timeout");
      else down->Reset(*ex, NGHTTP2_CANCEL);
    }
    DropStream(ex);
  }

  void HeaderTimedOut(const std::shared_ptr<Exchange>& ex) {
    if (!ex->up_open || ex->res_final) return;
    if (env_->log) env_->log("'" + target_.url + "': no response header in time");
    ex->up_open = false;
    if (auto down = ex->down.lock()) down->Answer(*ex, 504, "Gateway Timeout");
    DropStream(ex);
  }

  // Ends the backend's side of an exchange that is given up.
  void DropStream(const std::shared_ptr<Exchange>& ex) {
    if (h1_) {
      streams_.clear();
      cur_.reset();
      Kill();
    } else if (!dead()) {
      streams_.erase(ex->up_id);
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, ex->up_id, NGHTTP2_CANCEL);
      ScheduleFlush();
      Changed();
    }
  }

  // HTTP/1.1, for a TLS server that chose it by ALPN.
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
  static awaitable<void> WaitOn(asio::steady_timer& t) {
    t.expires_at(asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::as_tuple(use_awaitable));
  }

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
  std::weak_ptr<Pool> pool_;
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
  std::optional<http::response_parser<http::string_body>> parser_;
  size_t head_fields_ = 0;  // fields of the header block: those after it are trailers
  std::unique_ptr<asio::steady_timer> wake_read_, wake_write_;
};

// The backend connections of one worker, by server: those that take another
// exchange are found at once, and those without an exchange beyond
// `max_idle` per server are closed by the next Trim (not as they go idle,
// which under a load of more exchanges at once than that would close and
// open connections all the time).
class Pool final : public H2Pool, public std::enable_shared_from_this<Pool> {
 public:
  std::shared_ptr<ClientConn> Get(const std::shared_ptr<const H2Env>& env, const H2Target& target,
                                  asio::any_io_executor ex) {
    Slot& slot = slots_[target.key];
    if (!slot.free.empty()) return slot.all[slot.free.back()->all_at];
    auto c = std::make_shared<ClientConn>(env, weak_from_this(), target, tcp::socket(ex), h1_keys_.contains(target.key));
    c->all_at = slot.all.size();
    slot.all.push_back(c);
    Update(*c);
    asio::co_spawn(ex, c->Start(), asio::detached);
    return c;
  }

  // Lists `c` as it now is: free or not, idle or not.
  void Update(ClientConn& c) {
    auto found = slots_.find(c.key());
    if (found == slots_.end() || c.all_at == ClientConn::kUnlisted) return;
    Slot& slot = found->second;
    const bool idle = c.Idle();
    if (idle != c.counted_idle) {
      c.counted_idle = idle;
      if (idle) ++slot.idle;
      else --slot.idle;
    }
    if (c.Usable()) {
      if (c.free_at == ClientConn::kUnlisted) {
        c.free_at = slot.free.size();
        slot.free.push_back(&c);
      }
    } else {
      Unfree(slot, c);
    }
  }

  void Remove(ClientConn& c) {
    auto found = slots_.find(c.key());
    if (found == slots_.end() || c.all_at == ClientConn::kUnlisted) return;
    Slot& slot = found->second;
    Unfree(slot, c);
    if (c.counted_idle) --slot.idle;
    c.counted_idle = false;
    const size_t at = std::exchange(c.all_at, ClientConn::kUnlisted);
    if (at + 1 != slot.all.size()) {
      slot.all[at] = std::move(slot.all.back());
      slot.all[at]->all_at = at;
    }
    slot.all.pop_back();
    if (slot.all.empty()) slots_.erase(found);
  }

  void Trim() override {
    std::vector<std::shared_ptr<ClientConn>> excess;
    for (auto& [key, slot] : slots_) {
      size_t over = slot.idle > max_idle_ ? slot.idle - max_idle_ : 0;
      for (size_t i = 0; i < slot.all.size() && over > 0; ++i) {
        if (slot.all[i]->Idle()) {
          excess.push_back(slot.all[i]);
          --over;
        }
      }
    }
    for (auto& c : excess) c->Kill();  // each leaves its slot as it dies
  }

  void CloseAll() override {
    auto all = std::move(slots_);
    slots_.clear();
    closing_ = true;
    for (auto& [key, slot] : all) {
      for (auto& c : slot.all) {
        c->all_at = ClientConn::kUnlisted;
        c->Kill();
      }
    }
    closing_ = false;
  }

  bool closing() const { return closing_; }
  void SetMaxIdle(size_t n) { max_idle_ = n; }

  // Whether a server chose HTTP/1.1 by ALPN, so that its next connections
  // take one exchange each.
  void MarkH1(const std::string& key, bool h1) {
    if (h1) h1_keys_.insert(key);
    else h1_keys_.erase(key);
  }

 private:
  struct Slot {
    std::vector<std::shared_ptr<ClientConn>> all;
    std::vector<ClientConn*> free;
    size_t idle = 0;  // of `all`, those without an exchange
  };

  static void Unfree(Slot& slot, ClientConn& c) {
    const size_t at = std::exchange(c.free_at, ClientConn::kUnlisted);
    if (at == ClientConn::kUnlisted) return;
    if (at + 1 != slot.free.size()) {
      slot.free[at] = slot.free.back();
      slot.free[at]->free_at = at;
    }
    slot.free.pop_back();
  }

  std::unordered_map<std::string, Slot> slots_;
  std::unordered_set<std::string> h1_keys_;
  size_t max_idle_ = 200;
  bool closing_ = false;
};

void ClientConn::Changed() {
  if (auto pool = pool_.lock()) pool->Update(*this);
}

// ---------------------------------------------------------------------------
// Client side

class ServerConn final : public H2Conn, public H2Session, public Downstream {
 public:
  ServerConn(Conn& conn, std::shared_ptr<void> owner, std::shared_ptr<const H2Env> env)
      : owner_(std::move(owner)), env_(std::move(env)) {
    conn_ = &conn;
  }

  awaitable<void> Run(std::string initial) override {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSent);
    nghttp2_option* opt = Options();
    nghttp2_session_server_new3(&ng_, cbs, this, opt, RecyclingMem());
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    SubmitSettings(ng_, true);
    Idle();
    co_await ReadLoop(std::move(initial));
  }

  void Shutdown() override {
    if (dead() || !ng_ || shutdown_) return;
    shutdown_ = true;
    nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    Flush();
  }

  void ResumeResponse(Exchange& ex) override {
    if (!ex.down_open || !ex.res.deferred || dead()) return;
    ex.res.deferred = false;
    nghttp2_session_resume_data(ng_, ex.down_id);
    ScheduleFlush();
  }

  void Consumed(int32_t id, size_t n) override {
    if (dead()) return;
    nghttp2_session_consume(ng_, id, n);
    ScheduleFlush();
  }

  // The backend's answer header block, or an answer of our own.
  void SubmitResponse(Exchange& ex, bool end) override {
    if (!ex.down_open || dead() || ex.res_submitted) return;
    ex.res_submitted = true;
    const auto& d = ex.decision;
    H2Headers hs;
    hs.reserve(1 + ex.res_headers.size() + d.set_response.size());
    hs.push_back({":status", std::to_string(ex.status)});
    auto removed = [&d](std::string_view n) {
      for (const auto& r : d.remove_response) {
        if (zv::platform::strings::EqualFoldAscii(r, n)) return true;
      }
      for (const auto& s : d.set_response) {
        if (s.name == n) return true;
      }
      return false;
    };
    for (auto& h : ex.res_headers) {
      if (ConnectionSpecific(h.name) || removed(h.name)) continue;
      hs.push_back(std::move(h));
    }
    for (const auto& s : d.set_response) hs.push_back(s);
    ex.res_headers.clear();
    auto nva = Nva(hs);
    nghttp2_data_provider prd{};
    prd.source.ptr = &ex;
    prd.read_callback = ReadResponse;
    nghttp2_submit_response(ng_, ex.down_id, nva.data(), nva.size(), end ? nullptr : &prd);
    ScheduleFlush();
  }

  void Answer(Exchange& ex, unsigned status, std::string body) override {
    if (!ex.down_open || dead()) return;
    if (ex.res_submitted) {
      Reset(ex, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    ex.own_answer = true;
    ex.status = status;
    ex.res_headers = {{"content-type", "text/plain; charset=utf-8"},
                      {"content-length", std::to_string(body.size())}};
    ex.res.data = std::move(body);
    ex.res.off = 0;
    ex.res.eof = true;
    ex.res.trailers.clear();
    ex.decision.set_response.clear();
    SubmitResponse(ex, ex.res.data.empty() || ex.request.method == "HEAD");
  }

  void Reset(Exchange& ex, uint32_t code) override {
    if (!ex.down_open || dead()) return;
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, ex.down_id, code);
    ScheduleFlush();
  }

 private:
  void OnDead() override {
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, ex] : streams) {
      ex->down_open = false;
      if (auto up = ex->up.lock()) up->Reset(*ex, NGHTTP2_CANCEL);
      ex->Done();
    }
  }

  // No stream open: the idle time-out runs; else the streams may last.
  void Idle() {
    if (streams_.empty()) conn_->Expire(env_->idle_timeout);
    else conn_->ExpireNever();
  }

  void Route(const std::shared_ptr<Exchange>& ex) {
    try {
      env_->route(ex->request, ex->decision);
    } catch (const std::exception& e) {
      if (env_->log) env_->log(std::string("routing failed: ") + e.what());
      ex->decision.status = 500;
      ex->decision.body = "Internal Server Error";
    }
    if (ex->decision.status != 0) {
      Answer(*ex, ex->decision.status, std::move(ex->decision.body));
      return;
    }
    if (ex->decision.internal) {
      if (ex->req.eof) RunInternal(ex);
      return;
    }
    auto pool = std::static_pointer_cast<Pool>(env_->pool);
    pool->Get(env_, ex->decision.target, conn_->get_executor())->Add(ex);
  }

  // An engine route: its handler has the whole request body and answers on
  // this thread.
  void RunInternal(const std::shared_ptr<Exchange>& ex) {
    if (ex->internal_running) return;
    ex->internal_running = true;
    std::string body = ex->req.data.substr(ex->req.off);
    ex->req.data.clear();
    ex->req.off = 0;
    std::weak_ptr<ServerConn> weak = std::static_pointer_cast<ServerConn>(shared_from_this());
    ex->decision.internal(std::move(body), [weak, ex](unsigned status, H2Headers headers, std::string body,
                                                      H2Decision::Source more) {
      if (auto self = weak.lock()) self->Reply(*ex, status, std::move(headers), std::move(body), std::move(more));
    });
  }

  void Reply(Exchange& ex, unsigned status, H2Headers headers, std::string body, H2Decision::Source more) {
    if (!ex.down_open || dead() || ex.res_submitted) return;
    ex.own_answer = true;
    ex.status = status;
    ex.res_headers.clear();
    for (auto& h : headers) {
      if (ConnectionSpecific(h.name) || (h.name == "content-length" && !more)) continue;
      ex.res_headers.push_back(std::move(h));
    }
    if (!more) ex.res_headers.push_back({"content-length", std::to_string(body.size())});
    ex.res.data = std::move(body);
    ex.res.off = 0;
    ex.res.eof = !more;
    ex.res.more = std::move(more);
    ex.res.trailers.clear();
    SubmitResponse(ex, (ex.res.data.empty() && ex.res.eof) || ex.request.method == "HEAD");
  }

  static ssize_t ReadResponse(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* ex = static_cast<Exchange*>(source->ptr);
    return ReadBody(session, stream_id, ex->res, buf, length, flags, [ex](size_t n) {
      ex->sent += n;
      ex->Moved();
      if (ex->own_answer || !ex->up_open) return;
      if (auto up = ex->up.lock()) up->Consumed(ex->up_id, n);
    });
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<ServerConn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto ex = std::allocate_shared<Exchange>(Recycling<Exchange>());
    ex->down = std::static_pointer_cast<ServerConn>(self->shared_from_this());  // as its Downstream
    ex->down_id = frame->hd.stream_id;
    ex->request.headers.reserve(8);  // most requests have no more
    self->streams_[ex->down_id] = ex;
    self->Idle();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<ServerConn*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    Exchange& ex = *it->second;
    // What HPACK lets a small block reference over and over is not kept.
    ex.header_bytes += namelen + valuelen + 32;
    if (ex.header_bytes > kMaxHeaderList) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (n == ":method") ex.request.method = v;
      else if (n == ":path") ex.request.path = v;
      else if (n == ":authority") ex.request.authority = v;
      else if (n == ":scheme") ex.request.scheme = v;
      else if (!n.starts_with(':')) ex.request.headers.push_back({std::string(n), std::string(v)});
    } else {
      ex.req.trailers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<ServerConn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    auto ex = it->second;
    const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (end) ex->req.eof = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->Route(ex);
      return 0;
    }
    if (end) {
      if (ex->decision.internal) self->RunInternal(ex);
      else if (auto up = ex->up.lock()) up->ResumeRequest(*ex);
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<ServerConn*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end() || it->second->decision.status != 0) {
      // Nobody takes these bytes: the window opens again at once.
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    Exchange& ex = *it->second;
    if (ex.discarding) {
      nghttp2_session_consume(session, stream_id, len);
      ex.discarded += len;
      if (ex.discarded > kMaxDiscard) self->StopDiscarding(stream_id);
      return 0;
    }
    if (ex.decision.internal) {
      // Gathered here, whole: the window opens again at once, up to a limit.
      nghttp2_session_consume(session, stream_id, len);
      if (ex.internal_running) return 0;
      if (ex.req.size() + len > kMaxInternalBody) {
        ex.decision.internal = nullptr;
        ex.decision.status = 413;
        ex.req.data.clear();
        ex.req.off = 0;
        self->Answer(ex, 413, "request body too large");
        return 0;
      }
      ex.req.Append(data, len);
      return 0;
    }
    ex.req.Append(data, len);
    ex.Moved();
    if (auto up = ex.up.lock()) up->ResumeRequest(ex);
    return 0;
  }

  // The answer is complete while the client still sends a body that nobody
  // takes any more (the backend answered before reading it all): the rest is
  // read and dropped for a while, so that a client that only reads the
  // answer once its body is out (curl does) gets it, then the client is asked
  // to stop without an error (RFC 9113 8.1).
  static int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) ||
        (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) {
      return 0;
    }
    auto* self = static_cast<ServerConn*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    Exchange& ex = *it->second;
    if (ex.req.eof || ex.discarding || (ex.up_open && !ex.own_answer) || ex.decision.status != 0) return 0;
    ex.discarding = true;
    if (const size_t held = ex.req.size(); held > 0) nghttp2_session_consume(session, frame->hd.stream_id, held);
    ex.req.data.clear();
    ex.req.off = 0;
    ex.discard_timer = std::make_unique<asio::steady_timer>(self->conn_->get_executor(), kDiscardTime);
    std::weak_ptr<ServerConn> weak = std::static_pointer_cast<ServerConn>(self->shared_from_this());
    const int32_t id = frame->hd.stream_id;
    ex.discard_timer->async_wait([weak, id](boost::system::error_code ec) {
      if (auto conn = weak.lock(); conn && !ec) conn->StopDiscarding(id);
    });
    self->ScheduleFlush();
    return 0;
  }

  void StopDiscarding(int32_t id) {
    if (dead() || !streams_.contains(id)) return;
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    ScheduleFlush();
  }

  static int OnClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code, void* user) {
    auto* self = static_cast<ServerConn*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto ex = it->second;
    self->streams_.erase(it);
    ex->down_open = false;
    if (ex->discard_timer) ex->discard_timer->cancel();
    // An engine route's body was given back as it came.
    if (size_t left = ex->req.size(); left > 0 && !ex->decision.internal) {
      nghttp2_session_consume_connection(session, left);
    }
    // A client that cancels (or breaks off) cancels the backend stream too;
    // after a complete exchange that stream is closed already.
    if (auto up = ex->up.lock()) up->Reset(*ex, error_code == NGHTTP2_NO_ERROR ? uint32_t{NGHTTP2_CANCEL} : error_code);
    ex->Done();
    self->Idle();
    self->ScheduleFlush();
    return 0;
  }

  std::shared_ptr<void> owner_;
  std::shared_ptr<const H2Env> env_;
  bool shutdown_ = false;
};

// ---------------------------------------------------------------------------
// Backend side, continued

awaitable<void> ClientConn::Start() {
  auto self = std::static_pointer_cast<ClientConn>(shared_from_this());
  asio::steady_timer dial(conn_->get_executor());
  bool timed_out = false;
  if (env_->dial_timeout > std::chrono::nanoseconds::zero()) {
    dial.expires_after(env_->dial_timeout);
    dial.async_wait([this, &timed_out](boost::system::error_code ec) {
      if (ec) return;
      timed_out = true;
      conn_->Close();
    });
  }
  auto fail = [&](const std::string& why) {
    dial.cancel();
    if (env_->log) env_->log("'" + target_.url + "': " + why);
    FailPending(timed_out ? 504 : 502, timed_out ? "Gateway Timeout" : "Bad Gateway");
  };
  std::vector<tcp::endpoint> eps = target_.endpoints;
  if (eps.empty()) {
    tcp::resolver resolver(conn_->get_executor());
    auto [ec, results] = co_await resolver.async_resolve(target_.host, target_.port, asio::as_tuple(use_awaitable));
    if (ec) co_return fail(ec.message());
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  auto [cec, endpoint] = co_await asio::async_connect(conn_->socket(), eps, asio::as_tuple(use_awaitable));
  if (cec || dead()) co_return fail(cec ? cec.message() : "closed");
  boost::system::error_code ignored;
  conn_->socket().set_option(tcp::no_delay(true), ignored);
  if (target_.h1 && !target_.tls) {
    dial.cancel();
    h1_ = true;
    co_await ServeH1();
    co_return;
  }
  if (target_.tls) {
    SSL* ssl = conn_->tls()->native_handle();
    boost::system::error_code addr_ec;
    asio::ip::make_address(target_.host, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(ssl, target_.host.c_str());
    if (!env_->insecure_skip_verify) conn_->tls()->set_verify_callback(asio::ssl::host_name_verification(target_.host));
    auto [hec] = co_await conn_->tls()->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
    if (hec || dead()) co_return fail("TLS handshake: " + (hec ? hec.message() : std::string("closed")));
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    const std::string alpn(reinterpret_cast<const char*>(proto), proto_len);
    if (alpn != "h2") {
      if (!alpn.empty() && alpn != "http/1.1") co_return fail("the server chose '" + alpn + "' by ALPN");
      dial.cancel();
      h1_ = true;
      if (auto pool = pool_.lock()) pool->MarkH1(target_.key, true);
      co_await ServeH1();
      co_return;
    }
    if (h1_hint_) {
      h1_hint_ = false;
      if (auto pool = pool_.lock()) pool->MarkH1(target_.key, false);
    }
  }
  dial.cancel();

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
  nghttp2_option* opt = Options();
  nghttp2_session_client_new3(&ng_, cbs, this, opt, RecyclingMem());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  SubmitSettings(ng_, false);
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& ex : pending) Submit(std::move(ex));
  Changed();
  co_await ReadLoop("");
}

void ClientConn::Submit(std::shared_ptr<Exchange> ex) {
  if (!ex->down_open) return;  // the client gave up while we connected
  auto nva = Nva(ex->decision.request);
  nghttp2_data_provider prd{};
  prd.source.ptr = ex.get();
  prd.read_callback = ReadRequest;
  const bool body = !(ex->req.eof && ex->req.size() == 0 && ex->req.trailers.empty());
  int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), body ? &prd : nullptr, nullptr);
  if (id < 0) {
    if (auto down = ex->down.lock()) down->Answer(*ex, 502, "Bad Gateway");
    return;
  }
  ex->up_id = id;
  ex->up_open = true;
  streams_[id] = ex;
  if (!body) StartHeaderTimer(ex);
}

void ClientConn::FailPending(unsigned status, const std::string& body) {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& ex : pending) {
    if (auto down = ex->down.lock()) down->Answer(*ex, status, body);
  }
  Kill();
}

void ClientConn::OnDead() {
  auto pool = pool_.lock();
  if (pool) pool->Remove(*this);
  cur_.reset();
  Wake();  // an HTTP/1.1 writer waiting for body bytes ends
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& ex : pending) {
    // Queued behind an HTTP/1.1 exchange that closed the connection: they
    // were never sent, so another connection takes them.
    if (h1_ && pool && !pool->closing() && ex->down_open) {
      pool->Get(env_, target_, conn_->get_executor())->Add(ex);
      continue;
    }
    if (auto down = ex->down.lock()) down->Answer(*ex, 502, "Bad Gateway");
  }
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, ex] : streams) {
    ex->up_open = false;
    ex->StopHeaderTimer();
    if (auto down = ex->down.lock()) {
      if (!ex->res_final) down->Answer(*ex, 502, "Bad Gateway");
      else if (!ex->res.eof) down->Reset(*ex, NGHTTP2_INTERNAL_ERROR);
    }
  }
}

ssize_t ClientConn::ReadRequest(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* source, void* user) {
  auto* ex = static_cast<Exchange*>(source->ptr);
  ssize_t r = ReadBody(session, stream_id, ex->req, buf, length, flags, [ex](size_t n) {
    ex->Moved();
    if (!ex->down_open) return;
    if (auto down = ex->down.lock()) down->Consumed(ex->down_id, n);
  });
  if (r >= 0 && (*flags & NGHTTP2_DATA_FLAG_EOF)) {
    auto* self = static_cast<ClientConn*>(user);
    self->StartHeaderTimer(self->Find(stream_id));
  }
  return r;
}

int ClientConn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<ClientConn*>(user);
  auto ex = self->Find(frame->hd.stream_id);
  if (!ex) return 0;
  ex->header_bytes += namelen + valuelen + 32;
  if (ex->header_bytes > 2 * kMaxHeaderList) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  ex->Moved();
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (ex->res_final) {
    ex->res.trailers.push_back({std::string(n), std::string(v)});
  } else if (n == ":status") {
    ex->status = 0;
    for (char c : v) ex->status = ex->status * 10 + static_cast<unsigned>(c - '0');
  } else if (!n.starts_with(':')) {
    ex->res_headers.push_back({std::string(n), std::string(v)});
  }
  return 0;
}

int ClientConn::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<ClientConn*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    self->goaway_ = true;  // streams above its last id come back refused
    self->Changed();
    return 0;
  }
  if (frame->hd.type == NGHTTP2_SETTINGS) {
    self->Changed();  // the streams it takes may have changed
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto ex = self->Find(frame->hd.stream_id);
  if (!ex) return 0;
  const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  auto down = ex->down.lock();
  if (frame->hd.type == NGHTTP2_HEADERS && !ex->res_final) {
    if (ex->status / 100 == 1) {  // interim answers stay here
      ex->res_headers.clear();
      return 0;
    }
    ex->res_final = true;
    ex->StopHeaderTimer();
    if (end) ex->res.eof = true;
    // Ends with the header block: a trailers-only answer goes as one too.
    if (down) down->SubmitResponse(*ex, end);
    return 0;
  }
  if (end) {
    ex->res.eof = true;
    if (down) down->ResumeResponse(*ex);
  }
  return 0;
}

int ClientConn::OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                       void* user) {
  auto* self = static_cast<ClientConn*>(user);
  auto ex = self->Find(stream_id);
  if (!ex || !ex->down_open) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  ex->res.Append(data, len);
  ex->Moved();
  if (auto down = ex->down.lock()) down->ResumeResponse(*ex);
  return 0;
}

int ClientConn::OnClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<ClientConn*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto ex = it->second;
  self->streams_.erase(it);
  ex->up_open = false;
  ex->StopHeaderTimer();
  if (size_t left = ex->res.size(); left > 0 && !ex->down_open) nghttp2_session_consume_connection(session, left);
  self->Changed();
  auto down = ex->down.lock();
  if (!down || !ex->down_open) return 0;
  if (!ex->res_final) {
    // Refused before any answer (GOAWAY, overload) or broken off.
    down->Answer(*ex, 502, "Bad Gateway");
  } else if (!ex->res.eof) {
    // The backend reset the stream: so is the client's.
    down->Reset(*ex, error_code == NGHTTP2_NO_ERROR ? uint32_t{NGHTTP2_INTERNAL_ERROR} : error_code);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// HTTP/1.1 to a TLS server that chose it: one exchange at a time on the
// connection, the request body streamed (chunked when its length is not
// known), the answer read as the client takes it.

void ClientConn::NewParser() {
  parser_.emplace();
  parser_->body_limit(boost::none);
  parser_->header_limit(64 * 1024);
  if (cur_) {
    for (const auto& h : cur_->decision.request) {
      if (std::string_view(h.name) == ":method" && std::string_view(h.value) == "HEAD") parser_->skip(true);
    }
  }
}

void ClientConn::NextH1() {
  while (!cur_ && !pending_.empty() && !dead()) {
    auto ex = std::move(pending_.front());
    pending_.erase(pending_.begin());
    if (!ex->down_open) continue;
    cur_ = ex;
    ex->up_id = 1;
    ex->up_open = true;
    streams_[1] = ex;
    NewParser();
    ++exchanges_;
    Wake();  // the writer takes it
  }
}

awaitable<void> ClientConn::WriterH1() {
  auto self = shared_from_this();
  while (!dead()) {
    if (!cur_ || written_ == exchanges_) {
      co_await WaitOn(*wake_write_);
      continue;
    }
    written_ = exchanges_;
    co_await WriteH1(cur_);
  }
}

awaitable<void> ClientConn::ServeH1() {
  auto self = shared_from_this();
  wake_read_ = std::make_unique<asio::steady_timer>(conn_->get_executor());
  wake_write_ = std::make_unique<asio::steady_timer>(conn_->get_executor());
  asio::co_spawn(conn_->get_executor(), WriterH1(), asio::detached);
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& ex : pending) Add(std::move(ex));
  Changed();
  boost::beast::flat_buffer buf;
  // Always reading: a server that closes an idle connection takes it out of
  // the pool at once.
  while (!dead()) {
    while (cur_ && cur_->res.size() >= static_cast<size_t>(kStreamWindow) && !dead()) co_await WaitOn(*wake_read_);
    if (dead()) break;
    auto [ec, n] = co_await conn_->async_read_some(buf.prepare(kReadSize), asio::as_tuple(use_awaitable));
    buf.commit(n);
    if (dead()) break;
    if (!ParseH1(buf, static_cast<bool>(ec)) || ec) break;
  }
  Kill();
}

bool ClientConn::ParseH1(boost::beast::flat_buffer& buf, bool eof) {
  while (cur_) {
    auto ex = cur_;
    auto& p = *parser_;
    boost::system::error_code ec;
    bool progress = false;
    if (buf.size() > 0 && !p.is_done()) {
      const size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      progress = used > 0;
      if (progress) ex->Moved();
      if (ec == http::error::need_more) ec = {};
      if (ec) return false;
    } else if (eof && p.is_header_done() && !p.is_done() && p.need_eof()) {
      p.put_eof(ec);  // a body that ends with the connection
      if (ec) return false;
      progress = true;
    }
    auto down = ex->down_open ? ex->down.lock() : nullptr;
    if (p.is_header_done() && !ex->res_final) {
      auto& msg = p.get();
      if (msg.result_int() / 100 == 1) {  // interim answers stay here
        NewParser();
        continue;
      }
      ex->StopHeaderTimer();
      ex->status = msg.result_int();
      std::vector<std::string> listed;  // names the Connection field makes hop-by-hop
      for (const auto& f : msg) {
        if (f.name() != http::field::connection) continue;
        std::string_view v(f.value().data(), f.value().size());
        while (!v.empty()) {
          const size_t comma = v.find(',');
          const std::string_view tok = strings::Trim(v.substr(0, comma), " \t");
          if (!tok.empty()) listed.emplace_back(tok);
          v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        }
      }
      head_fields_ = 0;
      ex->res_headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
      for (const auto& f : msg) {
        ++head_fields_;
        std::string name = strings::ToLowerAscii(f.name_string());
        bool hop = ConnectionSpecific(name);
        for (const auto& l : listed) hop = hop || zv::platform::strings::EqualFoldAscii(l, name);
        if (!hop) ex->res_headers.push_back({std::move(name), std::string(f.value())});
      }
      ex->res_final = true;
      if (p.is_done()) ex->res.eof = true;
      if (down) down->SubmitResponse(*ex, p.is_done());
      progress = true;
    }
    auto& body = p.get().body();
    bool more = false;
    if (!body.empty()) {
      if (down) ex->res.Append(reinterpret_cast<const uint8_t*>(body.data()), body.size());
      body.clear();
      more = true;
    }
    if (p.is_done() && ex->res_final) {
      if (!ex->res.eof) {
        size_t i = 0;
        for (const auto& f : p.get()) {
          if (i++ < head_fields_) continue;
          std::string name = strings::ToLowerAscii(f.name_string());
          ex->res.trailers.push_back({std::move(name), std::string(f.value())});
        }
        ex->res.eof = true;
        more = true;
      }
      // A request still going out (the server answered early) or a server
      // that closes leaves nothing to reuse.
      const bool reuse = p.keep_alive() && ex->req_sent && !eof;
      ex->up_open = false;
      streams_.clear();
      cur_.reset();
      Wake();  // a writer of a body the server did not wait for ends
      if (down && more) down->ResumeResponse(*ex);
      if (!reuse) return false;
      NextH1();
      Changed();
      continue;
    }
    if (down && more) down->ResumeResponse(*ex);
    if (!progress || (buf.size() == 0 && !eof)) break;
  }
  return cur_ || buf.size() == 0;  // bytes nobody asked for break the connection
}

awaitable<void> ClientConn::WriteH1(std::shared_ptr<Exchange> ex) {
  std::string_view method, path, authority;
  bool has_length = false;
  for (const auto& h : ex->decision.request) {
    const std::string_view n = h.name;
    if (n == ":method") method = h.value;
    else if (n == ":path") path = h.value;
    else if (n == ":authority") authority = h.value;
    else has_length = has_length || n == "content-length";
  }
  const bool no_body = ex->req.eof && ex->req.size() == 0 && ex->req.trailers.empty();
  const bool chunked = !has_length && !no_body;
  // Built in the connection's own string: its room serves every exchange.
  std::string& out = head_;
  out.clear();
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\nhost: ").append(authority).append("\r\n");
  for (const auto& h : ex->decision.request) {
    if (h.name.starts_with(':') || std::string_view(h.name) == "te" || ConnectionSpecific(h.name)) continue;
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (chunked) out.append("transfer-encoding: chunked\r\n");
  else if (no_body && !has_length && (method == "POST" || method == "PUT" || method == "PATCH")) {
    out.append("content-length: 0\r\n");
  }
  out.append("\r\n");
  // A failed write ends the writing only: the server may have answered
  // before it closed (an early refusal), and the reading side relays that
  // answer, or its failure, once it has read what came.
  auto write = [this](const std::string& data) -> awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(*conn_, asio::buffer(data), asio::as_tuple(use_awaitable));
    co_return !ec && !dead();
  };
  while (true) {
    // At most a batch waits in the write: a slow server slows the client down.
    const size_t n = std::min(ex->req.size(), kWriteBatch);
    if (n > 0) {
      if (chunked) {
        char size_line[24];
        const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        out.append(size_line, static_cast<size_t>(len));
      }
      out.append(ex->req.data, ex->req.off, n);
      ex->req.off += n;
      ex->Moved();
      if (chunked) out.append("\r\n");
      // Given back as taken, as on an HTTP/2 backend: a client that leaves
      // mid-write leaves no bytes owed on its connection's window.
      if (ex->down_open) {
        if (auto down = ex->down.lock()) down->Consumed(ex->down_id, n);
      }
    } else if (ex->req.eof) {
      if (chunked) {
        out.append("0\r\n");
        for (const auto& t : ex->req.trailers) out.append(t.name).append(": ").append(t.value).append("\r\n");
        out.append("\r\n");
      }
      if (!out.empty() && !co_await write(out)) co_return;
      break;
    }
    if (!out.empty()) {
      if (!co_await write(out)) co_return;
      out.clear();
    }
    while (!dead() && cur_ == ex && ex->req.size() == 0 && !ex->req.eof) co_await WaitOn(*wake_write_);
    if (dead() || cur_ != ex) co_return;
  }
  ex->req_sent = true;
  StartHeaderTimer(ex);
}

// ---------------------------------------------------------------------------
// An HTTP/1.1 request of the engine forwarded as a stream

class Bridge final : public Downstream, public H2Forward, public std::enable_shared_from_this<Bridge> {
 public:
  explicit Bridge(asio::any_io_executor ex) : event_(ex) {}
  ~Bridge() override { Cancel(); }

  void Start(const std::shared_ptr<const H2Env>& env, H2Decision decision, bool has_body) {
    ex_ = std::allocate_shared<Exchange>(Recycling<Exchange>());
    ex_->down = shared_from_this();
    ex_->decision = std::move(decision);
    ex_->req.eof = !has_body;
    auto pool = std::static_pointer_cast<Pool>(env->pool);
    pool->Get(env, ex_->decision.target, event_.get_executor())->Add(ex_);
  }

  bool Answered() const override { return head_; }

  awaitable<bool> Write(const char* data, size_t n) override {
    ex_->req.Append(reinterpret_cast<const uint8_t*>(data), n);
    ex_->Moved();
    Resume();
    // Back-pressure: no more than a window's worth waits here.
    while (ex_->req.size() > static_cast<size_t>(kStreamWindow) && !failed_ && !head_) co_await Wait();
    co_return !failed_;
  }

  void End() override {
    ex_->req.eof = true;
    Resume();
  }

  awaitable<bool> ReadHead(Head& out) override {
    while (!head_ && !failed_) co_await Wait();
    if (!head_) co_return false;
    out.status = ex_->status;
    out.headers = std::move(ex_->res_headers);
    ex_->res_headers.clear();
    out.body_follows = !head_end_;
    co_return true;
  }

  awaitable<bool> ReadSome(std::string& out) override {
    out.clear();
    while (ex_->res.size() == 0 && !ex_->res.eof && !failed_) co_await Wait();
    if (ex_->res.size() > 0) {
      out.assign(ex_->res.data, ex_->res.off, std::string::npos);
      ex_->res.off = ex_->res.data.size();
      if (!ex_->own_answer && ex_->up_open) {
        if (auto up = ex_->up.lock()) up->Consumed(ex_->up_id, out.size());
      }
      co_return true;
    }
    co_return !failed_;
  }

  const H2Headers& Trailers() const override { return ex_->res.trailers; }

  void Cancel() override {
    if (!ex_ || !ex_->down_open) return;
    ex_->down_open = false;
    if (auto up = ex_->up.lock()) up->Reset(*ex_, NGHTTP2_CANCEL);
  }

  // Downstream
  void SubmitResponse(Exchange&, bool end) override {
    head_ = true;
    head_end_ = end;
    event_.cancel();
  }
  void ResumeResponse(Exchange&) override { event_.cancel(); }
  void Consumed(int32_t, size_t) override { event_.cancel(); }
  void Answer(Exchange& ex, unsigned status, std::string body) override {
    if (head_) {
      Reset(ex, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    ex.own_answer = true;
    ex.status = status;
    ex.res_headers = {{"content-type", "text/plain; charset=utf-8"}, {"content-length", std::to_string(body.size())}};
    ex.res.data = std::move(body);
    ex.res.off = 0;
    ex.res.eof = true;
    ex.res.trailers.clear();
    SubmitResponse(ex, ex.res.data.empty());
  }
  void Reset(Exchange&, uint32_t) override {
    failed_ = true;
    event_.cancel();
  }

 private:
  void Resume() {
    if (auto up = ex_->up.lock()) up->ResumeRequest(*ex_);
  }

  // Woken by any change the backend side makes.
  awaitable<void> Wait() {
    event_.expires_at(asio::steady_timer::time_point::max());
    co_await event_.async_wait(asio::as_tuple(use_awaitable));
  }

  asio::steady_timer event_;
  std::shared_ptr<Exchange> ex_;
  bool head_ = false;
  bool head_end_ = false;
  bool failed_ = false;
};

}  // namespace

std::shared_ptr<H2Forward> NewH2Forward(const std::shared_ptr<const H2Env>& env, H2Decision decision, bool has_body,
                                        boost::asio::any_io_executor executor) {
  auto b = std::make_shared<Bridge>(std::move(executor));
  b->Start(env, std::move(decision), has_body);
  return b;
}

std::shared_ptr<H2Pool> NewH2Pool(size_t max_idle) {
  auto pool = std::make_shared<Pool>();
  pool->SetMaxIdle(max_idle);
  return pool;
}

std::shared_ptr<H2Session> NewH2Session(Conn& conn, std::shared_ptr<void> owner, std::shared_ptr<const H2Env> env) {
  return std::make_shared<ServerConn>(conn, std::move(owner), std::move(env));
}

}  // namespace zv::platform::gantry
