// The hop-by-hop fields of HTTP/1.1 (RFC 9110 7.6.1, with the older
// Keep-Alive and Proxy-Connection), which a proxy does not forward; a
// "Connection" field may name more.
#pragma once

#include <array>
#include <string_view>

#include "platform/strings/strings.h"

namespace zv::platform::http {

inline constexpr std::array<std::string_view, 9> kHopByHopFields = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",    "Transfer-Encoding", "Upgrade"};

// Whether `name` (in any letter case) is one of kHopByHopFields.
inline bool IsHopByHopName(std::string_view name) {
  for (std::string_view h : kHopByHopFields) {
    if (strings::EqualFoldAscii(h, name)) return true;
  }
  return false;
}

}  // namespace zv::platform::http
