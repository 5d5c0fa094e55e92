// The HTTP/2 side of an upstream connection: the dial (TLS and ALPN
// included), the streams it carries, and what becomes of them when it ends.

#include "platform/gantry/h2_upstream_session.h"

#include <openssl/ssl.h>

#include "platform/gantry/h2_upstream_pool.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry::h2 {

UpstreamSession::UpstreamSession(std::shared_ptr<const H2Env> env, std::weak_ptr<UpstreamPool> pool, H2Target target,
                                 tcp::socket sock, bool h1_hint)
    : env_(std::move(env)), pool_(std::move(pool)), target_(std::move(target)), h1_hint_(h1_hint) {
  if (target_.h1) h1_hint_ = true;
  if (target_.tls) owned_ = std::make_unique<Conn>(std::move(sock), *env_->upstream_tls);
  else owned_ = std::make_unique<Conn>(std::move(sock));
  conn_ = owned_.get();
}

void UpstreamSession::Add(std::shared_ptr<Exchange> ex) {
  ex->up = std::static_pointer_cast<UpstreamSession>(shared_from_this());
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

void UpstreamSession::Reset(Exchange& ex, uint32_t code) {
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

void UpstreamSession::StartHeaderTimer(const std::shared_ptr<Exchange>& ex) {
  if (!ex || env_->response_header_timeout <= std::chrono::nanoseconds::zero() || ex->res_final || ex->header_timer) {
    return;
  }
  ex->header_timer = std::make_unique<asio::steady_timer>(conn_->get_executor(), env_->response_header_timeout);
  std::weak_ptr<UpstreamSession> weak = std::static_pointer_cast<UpstreamSession>(shared_from_this());
  std::weak_ptr<Exchange> wex = ex;
  ex->header_timer->async_wait([weak, wex](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    auto ex = wex.lock();
    if (self && ex) self->HeaderTimedOut(ex);
  });
}

bool UpstreamSession::IsGrpc(const H2Headers& headers) {
  for (const auto& h : headers) {
    if (zv::platform::strings::EqualFoldAscii(h.name, "content-type") && h.value.size() >= 16 &&
        zv::platform::strings::EqualFoldAscii(std::string_view(h.value).substr(0, 16), "application/grpc")) {
      return true;
    }
  }
  return false;
}

void UpstreamSession::StartRelayTimer(const std::shared_ptr<Exchange>& ex) {
  if (env_->relay_timeout <= std::chrono::nanoseconds::zero() || IsGrpc(ex->decision.request)) return;
  if (ex->relay_timer) ex->relay_timer->cancel();  // handed on from a connection that died
  ex->relay_timer = std::make_unique<asio::steady_timer>(conn_->get_executor());
  ex->Moved();
  ArmRelayTimer(ex);
}

void UpstreamSession::ArmRelayTimer(const std::shared_ptr<Exchange>& ex) {
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(env_->relay_timeout);
  ex->relay_timer->expires_at(ex->last_moved + limit);
  std::weak_ptr<UpstreamSession> weak = std::static_pointer_cast<UpstreamSession>(shared_from_this());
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

void UpstreamSession::RelayTimedOut(const std::shared_ptr<Exchange>& ex) {
  if (env_->log) env_->log("'" + target_.url + "': the relay moved nothing in time");
  ex->up_open = false;
  ex->StopHeaderTimer();
  if (auto down = ex->down.lock()) {
    if (!ex->res_final) down->Answer(*ex, 504, "Gateway Timeout");
    else down->Reset(*ex, NGHTTP2_CANCEL);
  }
  DropStream(ex);
}

void UpstreamSession::HeaderTimedOut(const std::shared_ptr<Exchange>& ex) {
  if (!ex->up_open || ex->res_final) return;
  if (env_->log) env_->log("'" + target_.url + "': no response header in time");
  ex->up_open = false;
  if (auto down = ex->down.lock()) down->Answer(*ex, 504, "Gateway Timeout");
  DropStream(ex);
}

void UpstreamSession::DropStream(const std::shared_ptr<Exchange>& ex) {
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

void UpstreamSession::Changed() {
  if (auto pool = pool_.lock()) pool->Update(*this);
}

awaitable<void> UpstreamSession::Start() {
  auto self = std::static_pointer_cast<UpstreamSession>(shared_from_this());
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

void UpstreamSession::Submit(std::shared_ptr<Exchange> ex) {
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

void UpstreamSession::FailPending(unsigned status, const std::string& body) {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& ex : pending) {
    if (auto down = ex->down.lock()) down->Answer(*ex, status, body);
  }
  Kill();
}

void UpstreamSession::OnDead() {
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

ssize_t UpstreamSession::ReadRequest(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* source, void* user) {
  auto* ex = static_cast<Exchange*>(source->ptr);
  ssize_t r = ReadBody(session, stream_id, ex->req, buf, length, flags, [ex](size_t n) {
    ex->Moved();
    if (!ex->down_open) return;
    if (auto down = ex->down.lock()) down->Consumed(ex->down_id, n);
  });
  if (r >= 0 && (*flags & NGHTTP2_DATA_FLAG_EOF)) {
    auto* self = static_cast<UpstreamSession*>(user);
    self->StartHeaderTimer(self->Find(stream_id));
  }
  return r;
}

int UpstreamSession::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<UpstreamSession*>(user);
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

int UpstreamSession::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<UpstreamSession*>(user);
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

int UpstreamSession::OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                       void* user) {
  auto* self = static_cast<UpstreamSession*>(user);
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

int UpstreamSession::OnClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<UpstreamSession*>(user);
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

}  // namespace zv::platform::gantry::h2
