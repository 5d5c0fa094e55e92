// The nghttp2 session under both sides: fed from Asio reads, flushed by
// Asio writes, and what both sides set it up with.

#include "platform/gantry/h2_internal.h"

#include <cstring>

#include "platform/gantry/recycle.h"

namespace zv::platform::gantry::h2 {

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

void H2Conn::Flush() {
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

void H2Conn::Kill() {
  if (dead_) return;
  dead_ = true;
  conn_->Close();
  OnDead();
}

awaitable<void> H2Conn::ReadLoop(std::string initial) {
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

}  // namespace zv::platform::gantry::h2
