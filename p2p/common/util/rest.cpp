#include "p2p/common/util/rest.h"

#include <fmt/format.h>

#include "platform/encoding/utf8.h"

namespace zv::p2p::common::rest {
namespace {

// A JSON string safe to embed in HTML: invalid UTF-8 becomes U+FFFD, and the
// characters a browser could read as markup or line ends are escaped.
void AppendJsonString(std::string& out, std::string_view s) {
  namespace enc = zv::platform::encoding;
  out += '"';
  while (!s.empty()) {
    const auto [rune, size] = enc::DecodeRune(s);
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&': case 0x2028: case 0x2029:
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        break;
      default:
        if (rune < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else if (rune == enc::kRuneError && size == 1) {
          out += "\\ufffd";
        } else {
          out.append(s.substr(0, size));
        }
    }
    s.remove_prefix(size);
  }
  out += '"';
}

}  // namespace

zv::Result<std::string> GetErrorResponseBytes(int status, std::string_view message) {
  std::string out = fmt::format(R"({{"errors":[{{"status":{},"message":)", status);
  AppendJsonString(out, message);
  out += "}]}";
  return out;
}

zv::Result<std::string> GetInternalServerErrorResponseBytes() {
  return GetErrorResponseBytes(500, "Internal Server Error");
}

}  // namespace zv::p2p::common::rest
