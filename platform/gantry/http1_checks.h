#pragma once

// The strict reading of an HTTP/1.1 request head (RFC 9112): what is
// ambiguous about the framing or the target is refused, never guessed, so
// that the engine and the backend cannot see different requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "platform/http/chunk_framing.h"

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

// ChunkFraming, the strict follower of a chunked body, is in
// platform/http/chunk_framing.h (the engine and the HTTP server share it).
using ChunkFraming = ::zv::platform::http::ChunkFraming;

// A hop count field's value: a small decimal number, else nullopt.
std::optional<int> ParseHopCount(std::string_view value);

// The hop count a request carries in `header` (0 without one); nullopt when
// the field is repeated or not a small decimal number.
std::optional<int> HopCount(const boost::beast::http::request_header<>& req, std::string_view header);

}  // namespace zv::platform::gantry
