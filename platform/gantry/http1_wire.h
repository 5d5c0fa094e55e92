#pragma once

// Small pieces of the HTTP/1.1 wire format the engine writes itself.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/status.hpp>

namespace zv::platform::gantry {

inline std::string_view Sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// "name: value\r\n"
inline void AppendField(std::string& out, std::string_view name, std::string_view value) {
  const size_t at = out.size();
  const size_t size = at + name.size() + value.size() + 4;
  // The length is returned as computed: GCC 12's library hands the callback
  // the capacity, not the size asked for.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    p += at;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value.data(), value.size());
    p += value.size();
    *p++ = '\r';
    *p = '\n';
    return size;
  });
}

// The hex chunk-size line of the chunked coding for `n` bytes; `dst` holds
// at least 18 bytes. Returns its length.
inline size_t ChunkHeader(char* dst, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  char tmp[20];
  size_t len = 0;
  do {
    tmp[len++] = kDigits[n & 15];
    n >>= 4;
  } while (n);
  for (size_t i = 0; i < len; ++i) dst[i] = tmp[len - 1 - i];
  dst[len] = '\r';
  dst[len + 1] = '\n';
  return len + 2;
}

// "HTTP/1.x <status> <reason>\r\n"; the standard reason when `reason` is empty.
inline void AppendStatusLine(std::string& out, unsigned version, unsigned status, std::string_view reason = {}) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(reason.empty() ? Sv(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)))
                            : reason);
  out.append("\r\n");
}

}  // namespace zv::platform::gantry
