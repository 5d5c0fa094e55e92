#include "commons/utils/stringutil/secrets.h"
#include "platform/strings/strings.h"

#include <cctype>

namespace zv::commons::utils::stringutil {
namespace {

bool EndsWithFold(std::string_view text, std::string_view lower_suffix) {
  return text.size() >= lower_suffix.size() &&
         platform::strings::EqualFoldAscii(text.substr(text.size() - lower_suffix.size()), lower_suffix);
}

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  const auto dot = key.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
  for (std::string_view suffix : {"key", "password", "secret", "token"}) {
    if (EndsWithFold(last, suffix)) return true;
  }
  return false;
}

std::string MaskUrlCredentials(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t search = 0;
  while (true) {
    const size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    search = sep + 3;
    // The scheme: letters first, then letters, digits, "+", "-", ".".
    size_t start = sep;
    while (start > 0 && IsSchemeChar(text[start - 1], false)) --start;
    while (start < sep && !IsSchemeChar(text[start], true)) ++start;
    if (start == sep) continue;
    // The authority ends at the first "/", "?", "#" or white space; the
    // user information ends at its last "@".
    const size_t auth = sep + 3;
    size_t auth_end = auth;
    while (auth_end < text.size() && text[auth_end] != '/' && text[auth_end] != '?' && text[auth_end] != '#' &&
           !std::isspace(static_cast<unsigned char>(text[auth_end]))) {
      ++auth_end;
    }
    const std::string_view authority = text.substr(auth, auth_end - auth);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    const std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    out.append(text.substr(copied, auth - copied));
    if (colon != std::string_view::npos) out.append(userinfo.substr(0, colon + 1));
    out.append(kMask);
    copied = auth + at;
    search = auth + at + 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace zv::commons::utils::stringutil
