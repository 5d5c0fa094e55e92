// HTTP/1.1 on an upstream connection: to an "http" server, or to a TLS
// server that chose it by ALPN. One exchange at a time on the connection,
// the request body streamed (chunked when its length is not known), the
// answer read as the client takes it.

#include "platform/gantry/h2_upstream_session.h"

#include <cstdio>

#include "platform/gantry/forwarding.h"
#include "platform/gantry/h2_upstream_pool.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry::h2 {

namespace http = boost::beast::http;

awaitable<void> UpstreamSession::WaitOn(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(use_awaitable));
}

void UpstreamSession::NewParser() {
  parser_.emplace();
  parser_->body_limit(boost::none);
  parser_->header_limit(64 * 1024);
  if (cur_) {
    for (const auto& h : cur_->decision.request) {
      if (std::string_view(h.name) == ":method" && std::string_view(h.value) == "HEAD") parser_->skip(true);
    }
  }
}

void UpstreamSession::NextH1() {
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

awaitable<void> UpstreamSession::WriterH1() {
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

awaitable<void> UpstreamSession::ServeH1() {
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

bool UpstreamSession::ParseH1(boost::beast::flat_buffer& buf, bool eof) {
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
      std::string joined;
      const std::string_view conn_list = ConnectionList(msg, joined);
      const ConnectionTokens listed(conn_list);  // names the Connection fields make hop-by-hop
      head_fields_ = 0;
      ex->res_headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
      for (const auto& f : msg) {
        ++head_fields_;
        std::string name = strings::ToLowerAscii(f.name_string());
        const bool hop = ConnectionSpecific(name) || (listed.count && listed.Names(name, conn_list));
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

awaitable<void> UpstreamSession::WriteH1(std::shared_ptr<Exchange> ex) {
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

}  // namespace zv::platform::gantry::h2
