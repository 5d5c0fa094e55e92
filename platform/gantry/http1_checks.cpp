#include "platform/gantry/http1_checks.h"

#include <charconv>

#include <boost/beast/core/string.hpp>

#include "platform/gantry/http1_wire.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace http = boost::beast::http;
using zv::platform::strings::EqualFoldAscii;

namespace {

// Optional white space around list elements (RFC 9110 5.6.1).
std::string_view Trim(std::string_view t) { return strings::Trim(t, " \t"); }

// Transfer codings of every Transfer-Encoding field, in order: chunked must
// be the last one and come once (RFC 9112 6.1, 6.3).
std::string_view CheckCodings(const http::request_header<>& req, bool chunked) {
  bool any = false;
  bool chunked_seen = false;
  bool last_chunked = false;
  for (const auto& f : req) {
    if (f.name() != http::field::transfer_encoding) continue;
    std::string_view v = Sv(f.value());
    while (true) {
      const size_t comma = v.find(',');
      const std::string_view coding = Trim(v.substr(0, comma));
      if (!coding.empty()) {
        if (chunked_seen) return "a transfer coding after chunked";
        any = true;
        last_chunked = EqualFoldAscii(coding, "chunked");
        chunked_seen = last_chunked;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!any) return {};
  if (req.version() < 11) return "Transfer-Encoding in an HTTP/1.0 request";
  if (!last_chunked || !chunked) return "a request body whose transfer coding is not chunked";
  if (req.find(http::field::content_length) != req.end()) return "both Content-Length and Transfer-Encoding";
  return {};
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace

HeadCheck CheckRequestHead(const http::request_header<>& req, bool chunked) {
  HeadCheck out;
  if (std::string_view why = CheckCodings(req, chunked); !why.empty()) {
    out.refusal = why;
    return out;
  }
  const size_t hosts = req.count(http::field::host);
  if (hosts > 1) {
    out.refusal = "more than one Host field";
    return out;
  }
  if (hosts == 0 && req.version() >= 11) {
    out.refusal = "no Host field";
    return out;
  }
  const std::string_view target = Sv(req.target());
  if (!target.empty() && target.front() == '/') return out;
  if (target == "*" && req.method() == http::verb::options) return out;
  size_t scheme = 0;
  if (StartsWithNoCase(target, "http://")) scheme = 7;
  else if (StartsWithNoCase(target, "https://")) scheme = 8;
  if (scheme == 0) {
    out.refusal = "a request target that is neither a path nor an absolute URI";
    return out;
  }
  // Absolute form (RFC 9112 3.2.2): the authority replaces Host.
  std::string_view rest = target.substr(scheme);
  const size_t end = rest.find_first_of("/?#");
  out.authority = rest.substr(0, end);
  if (out.authority.empty() || out.authority.find('@') != std::string_view::npos) {
    out.refusal = "an absolute URI without a usable authority";
    return out;
  }
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!rest.empty() && rest.front() == '#') rest = {};
  out.origin_target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  out.absolute = true;
  return out;
}

std::optional<int> ParseHopCount(std::string_view value) {
  const std::string_view v = Trim(value);
  int n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size() || n < 0 || v.size() > 4) return std::nullopt;
  return n;
}

std::optional<int> HopCount(const http::request_header<>& req, std::string_view header) {
  auto range = req.equal_range(header);
  if (range.first == range.second) return 0;
  if (std::next(range.first) != range.second) return std::nullopt;
  return ParseHopCount(Sv(range.first->value()));
}

namespace {

int HexDigit(char c) {
  int v = -1;
  std::from_chars(&c, &c + 1, v, 16);
  return v;
}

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
      if (++line_ > kMaxHead) return Fail();
      if (state_ == State::kSize && HexDigit(c) >= 0) {
        // Leading zeros count too: 16 digits hold any size there is.
        if (++digits_ > 16) return Fail();
        size_ = size_ << 4 | static_cast<uint64_t>(HexDigit(c));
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
      if (++trailers_ > kMaxHead) return Fail();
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

}  // namespace zv::platform::gantry
