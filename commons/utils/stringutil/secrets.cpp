#include "commons/utils/stringutil/secrets.h"
#include "platform/strings/strings.h"

#include <cctype>
#include <utility>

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

bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the value that starts at `at` ends, and whether it is enclosed
// (its first and last characters kept).
std::pair<std::size_t, bool> ValueEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {at, false};
  const char open = text[at];
  if (open == '\'' || open == '"' || open == '{') {
    const char close = open == '{' ? '}' : open;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (open != '{' && text[i] == '\\' && i + 1 < text.size()) {
        ++i;  // libpq's escaped quote or backslash
        continue;
      }
      if (text[i] != close) continue;
      if (i + 1 < text.size() && text[i + 1] == close) {
        ++i;  // a doubled quote or brace stands for itself
        continue;
      }
      return {i + 1, true};
    }
    return {text.size(), false};  // unterminated: everything after the key goes
  }
  std::size_t end = at;
  while (end < text.size() && !IsBlank(text[end]) && text[end] != '&' && text[end] != ';' && text[end] != '\n' &&
         text[end] != '\r') {
    ++end;
  }
  return {end, false};
}

}  // namespace

std::string MaskPasswordValues(std::string_view text, std::string_view mask) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    std::size_t key_end = eq;
    while (key_end > copied && IsBlank(text[key_end - 1])) --key_end;
    std::size_t key_start = key_end;
    while (key_start > copied && IsKeyChar(text[key_start - 1])) --key_start;
    const std::string_view key = text.substr(key_start, key_end - key_start);
    if (!EndsWithFold(key, "password") && !EndsWithFold(key, "passwd") && !EndsWithFold(key, "pwd")) continue;
    std::size_t at = eq + 1;
    while (at < text.size() && IsBlank(text[at])) ++at;
    const auto [end, enclosed] = ValueEnd(text, at);
    if (end == at) continue;  // nothing to hide
    out.append(text.substr(copied, at - copied));
    if (enclosed) out += text[at];
    out.append(mask);
    if (enclosed) out += text[end - 1];
    copied = end;
    eq = end - 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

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
