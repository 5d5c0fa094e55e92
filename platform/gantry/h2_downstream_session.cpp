// The client's side of HTTP/2: one server session per client connection.
// Each stream is routed by the engine, then forwarded as a stream of a
// pooled upstream connection or answered by an engine route; the answer
// goes back as its backend gives it.

#include <boost/beast/http/status.hpp>

#include "platform/gantry/grpc_answer.h"
#include "platform/gantry/h2_internal.h"
#include "platform/gantry/h2_upstream_pool.h"
#include "platform/gantry/h2_upstream_session.h"
#include "platform/gantry/recycle.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry::h2 {
namespace {

namespace http = boost::beast::http;

// Whether a client's request is a gRPC call, by its content type.
bool GrpcCall(const H2Request& req) {
  for (const auto& h : req.headers) {
    if (h.name == "content-type") return IsGrpcContentType(h.value);
  }
  return false;
}

// One client connection speaking HTTP/2: the server side of its session,
// and the Downstream of each of its streams.
class DownstreamSession final : public H2Conn, public H2Session, public Downstream {
 public:
  DownstreamSession(Conn& conn, std::shared_ptr<void> owner, std::shared_ptr<const H2Env> env)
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
    if (GrpcCall(ex.request)) return AnswerGrpc(ex, status, body);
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

  // An error of ours to a gRPC client: "Trailers-Only", one header block
  // with the outcome and the end of the stream, as a gRPC server fails a call.
  void AnswerGrpc(Exchange& ex, unsigned status, std::string_view message) {
    // A time-out once the call went to the backend: it may have run there,
    // so it must not read as one that never got there (UNAVAILABLE invites
    // a retry).
    const int code = status == 504 && ex.up_id != 0 ? kGrpcDeadlineExceeded : GrpcCodeForHttpStatus(status);
    ex.own_answer = true;
    ex.status = 200;
    ex.error_status = status;
    ex.res_headers = {{"content-type", "application/grpc"},
                      {"grpc-status", std::to_string(code)},
                      {"grpc-message", GrpcMessage(message)}};
    ex.res.data.clear();
    ex.res.off = 0;
    ex.res.eof = true;
    ex.res.more = nullptr;
    ex.res.trailers.clear();
    ex.decision.set_response.clear();
    ex.decision.remove_response.clear();
    SubmitResponse(ex, true);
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
    if (!ex->decision.target) {  // a route that names no server forwards nowhere
      Answer(*ex, 502, "Bad Gateway");
      return;
    }
    auto pool = std::static_pointer_cast<UpstreamPool>(env_->pool);
    pool->Get(env_, *ex->decision.target, conn_->get_executor())->Add(ex);
  }

  // An engine route: its handler has the whole request body and answers on
  // this thread.
  void RunInternal(const std::shared_ptr<Exchange>& ex) {
    if (ex->internal_running) return;
    ex->internal_running = true;
    std::string body = ex->req.data.substr(ex->req.off);
    ex->req.data.clear();
    ex->req.off = 0;
    std::weak_ptr<DownstreamSession> weak = std::static_pointer_cast<DownstreamSession>(shared_from_this());
    ex->decision.internal(std::move(body), [weak, ex](unsigned status, H2Headers headers, std::string body,
                                                      H2Decision::Source more) {
      if (auto self = weak.lock()) self->Reply(*ex, status, std::move(headers), std::move(body), std::move(more));
    });
  }

  void Reply(Exchange& ex, unsigned status, H2Headers headers, std::string body, H2Decision::Source more) {
    if (!ex.down_open || dead() || ex.res_submitted) return;
    // An engine route that fails a gRPC call fails it the gRPC way.
    if (status >= 400 && GrpcCall(ex.request)) {
      const auto reason = http::obsolete_reason(static_cast<http::status>(status));
      return AnswerGrpc(ex, status, std::string_view(reason.data(), reason.size()));
    }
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
    auto* self = static_cast<DownstreamSession*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto ex = std::allocate_shared<Exchange>(Recycling<Exchange>());
    ex->down = std::static_pointer_cast<DownstreamSession>(self->shared_from_this());  // as its Downstream
    ex->down_id = frame->hd.stream_id;
    ex->request.headers.reserve(8);  // most requests have no more
    self->streams_[ex->down_id] = ex;
    self->Idle();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<DownstreamSession*>(user);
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
    auto* self = static_cast<DownstreamSession*>(user);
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
    auto* self = static_cast<DownstreamSession*>(user);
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
    auto* self = static_cast<DownstreamSession*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    Exchange& ex = *it->second;
    if (ex.req.eof || ex.discarding || (ex.up_open && !ex.own_answer) || ex.decision.status != 0) return 0;
    ex.discarding = true;
    if (const size_t held = ex.req.size(); held > 0) nghttp2_session_consume(session, frame->hd.stream_id, held);
    ex.req.data.clear();
    ex.req.off = 0;
    ex.discard_timer = std::make_unique<asio::steady_timer>(self->conn_->get_executor(), kDiscardTime);
    std::weak_ptr<DownstreamSession> weak = std::static_pointer_cast<DownstreamSession>(self->shared_from_this());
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
    auto* self = static_cast<DownstreamSession*>(user);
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

}  // namespace
}  // namespace zv::platform::gantry::h2

namespace zv::platform::gantry {

std::shared_ptr<H2Session> NewH2Session(Conn& conn, std::shared_ptr<void> owner, std::shared_ptr<const H2Env> env) {
  return std::make_shared<h2::DownstreamSession>(conn, std::move(owner), std::move(env));
}

}  // namespace zv::platform::gantry
