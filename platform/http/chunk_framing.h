#pragma once

// The framing of a chunked message body (RFC 9112 7.1), followed strictly.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zv::platform::http {

// Follows a chunked body's framing (RFC 9112 7.1) as its bytes arrive, more
// strictly than the parser that decodes it: every line ends in CR LF (a bare
// LF, which the parser would take as part of the line and so wait for more,
// is refused), a chunk size is 1 to 16 hex digits of at most 2^63 - 1, a size
// line and the trailer section stay within `max_line` bytes each. Not thread-safe.
class ChunkFraming {
 public:
  enum class Verdict { kMore, kDone, kBad };
  // 64 KiB: what a request head may take.
  explicit ChunkFraming(size_t max_line = 64 * 1024) : max_line_(max_line) {}
  // Reads the next bytes of the body. kDone once the body's last byte went
  // by: `used` is then how many of `bytes` belong to it (what follows is the
  // next request's); after kDone or kBad nothing more is read.
  Verdict Scan(std::string_view bytes, size_t& used);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kSizeEnd, kExt, kLineLf, kData, kDataCr, kDataLf, kTrailer, kTrailerLine, kTrailerLf, kEndLf, kDone, kBad };
  void Step(char c);  // one byte outside chunk data
  void Fail() { state_ = State::kBad; }

  size_t max_line_;
  State state_ = State::kSize;
  int digits_ = 0;
  uint64_t size_ = 0;     // the current chunk's size, then what is left of its data
  size_t line_ = 0;       // bytes of the current size line
  size_t trailers_ = 0;   // bytes of the trailer section
};

}  // namespace zv::platform::http
