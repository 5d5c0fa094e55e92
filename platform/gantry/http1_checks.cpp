#include "platform/gantry/http1_checks.h"

#include <charconv>

#include <boost/beast/core/string.hpp>

#include "platform/gantry/field_list.h"
#include "platform/gantry/http1_wire.h"
#include "platform/strings/strings.h"

namespace zv::platform::gantry {

namespace http = boost::beast::http;
using zv::platform::strings::EqualFoldAscii;

namespace {

// Transfer codings of every Transfer-Encoding field, in order: chunked must
// be the last one and come once (RFC 9112 6.1, 6.3).
std::string_view CheckCodings(const http::request_header<>& req, bool chunked) {
  bool any = false;
  bool chunked_seen = false;
  bool last_chunked = false;
  for (const auto& f : req) {
    if (f.name() != http::field::transfer_encoding) continue;
    const bool in_order = ForEachListElement(Sv(f.value()), [&](std::string_view coding) {
      if (chunked_seen) return false;
      any = true;
      last_chunked = EqualFoldAscii(coding, "chunked");
      chunked_seen = last_chunked;
      return true;
    });
    if (!in_order) return "a transfer coding after chunked";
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
  const std::string_view v = TrimOws(value);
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

}  // namespace zv::platform::gantry
