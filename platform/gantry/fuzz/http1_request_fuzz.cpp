// The engine's reading of an HTTP/1.1 request: the head as the parser and
// the strict checks see it, then a chunked (and its framing check) or sized
// body, within the limits a connection has.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/gantry/http1_checks.h"

namespace http = boost::beast::http;
using namespace zv::platform::gantry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(kMaxHead);
  parser.eager(false);
  char body[4096];
  boost::beast::error_code ec;
  // Fed in pieces no larger than a connection's read buffer holds.
  size_t window = std::min(in.size(), kMaxReadBuffer);
  bool framed = false;
  while (!in.empty() && !parser.is_done()) {
    parser.get().body().data = body;
    parser.get().body().size = sizeof body;
    const size_t used = parser.put(boost::asio::buffer(in.data(), std::min(in.size(), window)), ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::need_more) {
      if (window >= in.size()) break;
      window = std::min(in.size(), window * 2);
      ec = {};
      continue;
    }
    if (ec) break;
    in.remove_prefix(used);
    if (parser.is_header_done()) {
      const HeadCheck check = CheckRequestHead(parser.get().base(), parser.chunked());
      (void)check;  // refusals are answers, not faults
      (void)HopCount(parser.get().base(), "X-Proxy-Hops");
    }
    if (used == 0) break;
    if (parser.is_header_done() && parser.chunked() && !framed) {
      // The framing check over the body as it would arrive, in two pieces.
      framed = true;
      ChunkFraming framing;
      size_t taken = 0;
      const size_t cut = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % in.size();
      if (framing.Scan(in.substr(0, cut), taken) == ChunkFraming::Verdict::kMore) {
        (void)framing.Scan(in.substr(cut), taken);
      }
    }
  }
  return 0;
}
