// An HTTP/1.1 request to an HTTP/2 backend: one stream of the pooled
// connection, the answer coded back as HTTP/1.1 (chunked, trailers in the
// last chunk, when its length is unknown).

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "platform/gantry/forwarding.h"
#include "platform/gantry/http1_wire.h"
#include "platform/gantry/session.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

awaitable<bool> Session::ForwardH2(Exchange& x) {
  auto& req = x.req;
  auto& parser = x.parser;
  const CompiledFrontend& fe = *x.fe;
  const unsigned version = x.version;
  H2Request h2req;
  h2req.method = std::string(req.method_string());
  h2req.path = std::string(x.target);
  h2req.authority = std::string(Sv(req[http::field::host]));
  {
    const auto ci = req.find(http::field::connection);
    const std::string_view cv = ci != req.end() ? Sv(ci->value()) : std::string_view();
    const ConnectionTokens tokens(cv);
    for (const auto& f : req) {
      if (f.name() == http::field::te && Sv(f.value()).find("trailers") != std::string_view::npos) {
        h2req.headers.push_back({"te", "trailers"});  // the one TE that HTTP/2 carries (gRPC needs it)
        continue;
      }
      if (f.name() == http::field::host || f.name() == http::field::expect || IsHopByHop(f.name())) continue;
      const std::string_view n = Sv(f.name_string());
      if (tokens.count && tokens.Names(n, cv)) continue;
      h2req.headers.push_back({strings::ToLowerAscii(n), std::string(Sv(f.value()))});
    }
  }
  H2Decision decision;
  srv.RouteH2(worker, ep, client_ip, client_port, h2req, decision, x.server);
  if (decision.status != 0) co_return co_await Answer(x, decision.status, decision.body);
  const bool has_body = !parser.is_done();
  const bool head_request = req.method() == http::verb::head;
  const auto origin_start = SteadyClock::now();
  auto fwd = NewH2Forward(worker.h2_shared, std::move(decision), has_body, client.get_executor());
  if (has_body && zv::platform::strings::EqualFoldAscii(req[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kContinue), asio::as_tuple(use_awaitable));
    if (ec) co_return false;
  }
  x.body_started = has_body;
  bool early = false;
  while (!parser.is_done()) {
    // An answer before the whole body: relayed as it came, the rest of the
    // body never read; the stream is reset once the answer is over, and the
    // connection ends with it.
    if (fwd->Answered()) {
      early = true;
      break;
    }
    size_t got = 0;
    if (auto ec = co_await ReadBodyPiece(parser, got); ec) {
      fwd->Cancel();
      if (BadBody(ec)) co_return co_await Refuse(x, "a malformed chunked body");
      co_return false;  // client went away
    }
    x.rec.request_size += got;
    if (got > 0 && !co_await fwd->Write(RelayBuffer(), got)) break;
  }
  if (early) {
    x.keep_alive = false;
    linger = true;
  } else {
    fwd->End();
  }
  H2Forward::Head head;
  if (!co_await fwd->ReadHead(head)) {
    x.keep_alive = false;
    co_return co_await Answer(x, 502, "Bad Gateway");
  }
  x.rec.origin_duration = SteadyClock::now() - origin_start;
  const unsigned status = head.status;
  const bool bodyless = head_request || status / 100 == 1 || status == 204 || status == 304;
  bool has_length = false;
  for (const auto& h : head.headers) has_length = has_length || h.name == "content-length";
  const bool empty = !head.body_follows && !bodyless;  // answered by its header block alone
  const bool chunk_out = !bodyless && !empty && !has_length && version == 11;
  if (!bodyless && !empty && !has_length && version == 10) x.keep_alive = false;

  out.clear();
  AppendStatusLine(out, version, status);
  const bool res_custom = !fe.set_response_headers.empty() || !fe.remove_response_headers.empty();
  http::fields logged;
  for (const auto& h : head.headers) {
    if (IsHopByHopName(h.name)) continue;
    if (empty && h.name == "content-length") continue;
    if (res_custom && (NamedIn(h.name, fe.remove_response_headers) || NamedIn(h.name, fe.set_response_headers))) {
      continue;
    }
    AppendField(out, CanonicalHeaderKey(h.name), h.value);
    if (x.logging) logged.insert(h.name, h.value);
  }
  for (const auto& [h, v] : fe.set_response_headers) AppendField(out, h, v);
  if (empty) out.append("Content-Length: 0\r\n");
  if (chunk_out) out.append("Transfer-Encoding: chunked\r\n");
  if (version == 11 && !x.keep_alive) out.append("Connection: close\r\n");
  if (version == 10 && x.keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");

  client.Expire(srv.global.respondingTimeouts.writeTimeout);
  auto write = [this](auto&& bufs) -> awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(client, bufs, asio::as_tuple(use_awaitable));
    co_return !ec;
  };
  bool client_ok = co_await write(asio::buffer(out));
  bool origin_ok = true;
  if (!bodyless && !empty) {
    std::string piece;
    char size_line[24];
    while (client_ok) {
      origin_ok = co_await fwd->ReadSome(piece);
      if (!origin_ok || piece.empty()) break;
      x.rec.downstream_size += piece.size();
      const size_t sl = chunk_out ? ChunkHeader(size_line, piece.size()) : 0;
      client_ok = co_await write(std::array<asio::const_buffer, 3>{
          asio::buffer(size_line, sl), asio::buffer(piece), asio::buffer("\r\n", chunk_out ? 2 : 0)});
    }
    if (client_ok && origin_ok && chunk_out) {
      out.assign("0\r\n");
      for (const auto& t : fwd->Trailers()) AppendField(out, CanonicalHeaderKey(t.name), t.value);
      out.append("\r\n");
      client_ok = co_await write(asio::buffer(out));
    }
  }
  if (!origin_ok) srv.Log(LogLevel::kDebug, "'" + x.server->url + "' body broke off");
  if (!client_ok || early) fwd->Cancel();
  x.rec.status = status;
  worker.CountStatus(status);
  FinishLog(x, x.logging ? &logged : nullptr);
  client.ExpireNever();
  co_return client_ok && origin_ok && x.keep_alive;
}

}  // namespace zv::platform::gantry
