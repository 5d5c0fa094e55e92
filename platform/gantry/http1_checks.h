#pragma once

// The strict reading of an HTTP/1.1 request head (RFC 9112): what is
// ambiguous about the framing or the target is refused, never guessed, so
// that the engine and the backend cannot see different requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace zv::platform::gantry {

// The most a request or response head may take; chunk-size lines with their
// extensions and trailer sections are held to the same.
inline constexpr size_t kMaxHead = 64 * 1024;
// The most the read buffer of a connection holds.
inline constexpr size_t kMaxReadBuffer = kMaxHead + 16 * 1024;

struct HeadCheck {
  // Empty when the request may be served, else why it is refused (400, and
  // the connection closes: its framing cannot be trusted).
  std::string_view refusal;
  // For an absolute-form target: its authority, which replaces Host, and
  // its path and query.
  std::string_view authority;
  std::string origin_target;
  bool absolute = false;
};

// Checks `req` as the parser read it; `chunked` is the parser's verdict.
HeadCheck CheckRequestHead(const boost::beast::http::request_header<>& req, bool chunked);

// Follows a chunked body's framing (RFC 9112 7.1) as its bytes arrive, more
// strictly than the parser that decodes it: every line ends in CR LF (a bare
// LF, which the parser would take as part of the line and so wait for more,
// is refused), a chunk size is 1 to 16 hex digits of at most 2^63 - 1, a size
// line and the trailer section stay within kMaxHead. Not thread-safe.
class ChunkFraming {
 public:
  enum class Verdict { kMore, kDone, kBad };
  // Reads the next bytes of the body. kDone once the body's last byte went
  // by: `used` is then how many of `bytes` belong to it (what follows is the
  // next request's); after kDone or kBad nothing more is read.
  Verdict Scan(std::string_view bytes, size_t& used);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kSizeEnd, kExt, kLineLf, kData, kDataCr, kDataLf, kTrailer, kTrailerLine, kTrailerLf, kEndLf, kDone, kBad };
  void Step(char c);  // one byte outside chunk data
  void Fail() { state_ = State::kBad; }

  State state_ = State::kSize;
  int digits_ = 0;
  uint64_t size_ = 0;     // the current chunk's size, then what is left of its data
  size_t line_ = 0;       // bytes of the current size line
  size_t trailers_ = 0;   // bytes of the trailer section
};

// A hop count field's value: a small decimal number, else nullopt.
std::optional<int> ParseHopCount(std::string_view value);

// The hop count a request carries in `header` (0 without one); nullopt when
// the field is repeated or not a small decimal number.
std::optional<int> HopCount(const boost::beast::http::request_header<>& req, std::string_view header);

}  // namespace zv::platform::gantry
