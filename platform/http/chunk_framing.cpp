#include "platform/http/chunk_framing.h"

#include <algorithm>
#include <climits>

#include "platform/strings/strings.h"

namespace zv::platform::http {

namespace {

// What may stand in a line besides its CR LF: visible text, blanks and tabs.
bool LineByte(char c) { return (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\t'; }

}  // namespace

ChunkFraming::Verdict ChunkFraming::Scan(std::string_view bytes, size_t& used) {
  size_t i = 0;
  while (i < bytes.size() && state_ != State::kDone && state_ != State::kBad) {
    if (state_ == State::kData) {
      const uint64_t take = std::min<uint64_t>(size_, bytes.size() - i);
      i += static_cast<size_t>(take);
      size_ -= take;
      if (size_ == 0) state_ = State::kDataCr;
      continue;
    }
    Step(bytes[i++]);
  }
  used = i;
  if (state_ == State::kBad) return Verdict::kBad;
  return state_ == State::kDone ? Verdict::kDone : Verdict::kMore;
}

void ChunkFraming::Step(char c) {
  switch (state_) {
    case State::kSize:
    case State::kSizeEnd:
    case State::kExt:
      if (++line_ > max_line_) return Fail();
      if (state_ == State::kSize && strings::HexDigitValue(c) >= 0) {
        // Leading zeros count too: 16 digits hold any size there is.
        if (++digits_ > 16) return Fail();
        size_ = size_ << 4 | static_cast<uint64_t>(strings::HexDigitValue(c));
        if (size_ > static_cast<uint64_t>(INT64_MAX)) return Fail();
        return;
      }
      if (digits_ == 0) return Fail();
      if (c == '\r') {
        state_ = State::kLineLf;
      } else if (!LineByte(c)) {
        Fail();
      } else if (c == ';') {
        state_ = State::kExt;
      } else if (state_ != State::kExt) {
        // Between the size and an extension only white space.
        if (c != ' ' && c != '\t') return Fail();
        state_ = State::kSizeEnd;
      }
      return;
    case State::kLineLf:
      if (c != '\n') return Fail();
      digits_ = 0;
      line_ = 0;
      state_ = size_ == 0 ? State::kTrailer : State::kData;
      return;
    case State::kDataCr:
      if (c != '\r') return Fail();
      state_ = State::kDataLf;
      return;
    case State::kDataLf:
      if (c != '\n') return Fail();
      state_ = State::kSize;
      return;
    case State::kTrailer:
    case State::kTrailerLine:
      if (++trailers_ > max_line_) return Fail();
      if (c == '\r') {
        state_ = state_ == State::kTrailer ? State::kEndLf : State::kTrailerLf;
      } else if (!LineByte(c)) {
        Fail();
      } else {
        state_ = State::kTrailerLine;
      }
      return;
    case State::kTrailerLf:
    case State::kEndLf:
      if (c != '\n') return Fail();
      state_ = state_ == State::kEndLf ? State::kDone : State::kTrailer;
      return;
    default:
      return;
  }
}

}  // namespace zv::platform::http
