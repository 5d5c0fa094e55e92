#include "platform/sql/odbc_text.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/sql/dsn_util.h"

namespace zv::platform::sql::internal {
namespace {

Error Bad(std::string_view why) { return Error(fmt::format("sqlserver: {}", why), ErrorKind::kInvalidArgument); }

bool IsWord(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ' '; });
}

bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$';
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string OdbcBraced(std::string_view value) {
  std::string out = "{";
  for (char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

Result<std::string> OdbcConnectionString(std::string_view dsn) {
  constexpr std::string_view kScheme = "sqlserver://";
  if (!dsn.starts_with(kScheme)) return Fail(Bad("data source must begin with \"sqlserver://\""));
  std::string_view rest = dsn.substr(kScheme.size());
  auto q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  std::string_view authority = rest.substr(0, q);
  std::string user, password;
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = authority.substr(0, at);
    auto colon = cred.find(':');
    user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) {
      auto pw = PercentDecode(cred.substr(colon + 1));
      if (!pw) return Fail(Bad("malformed escape in the password"));
      password = std::move(*pw);
    }
    authority = authority.substr(at + 1);
  }
  if (authority.ends_with("/")) authority.remove_suffix(1);
  std::string host(authority), port = "1433";
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) {
      return Fail(Bad(fmt::format("invalid port \"{}\"", port)));
    }
  }
  if (host.empty()) return Fail(Bad("missing host"));
  auto params = ParseQuery(query);
  if (!params) return Fail(params.error());
  std::string out = fmt::format("Driver={};Server={};Port={}", OdbcBraced("FreeTDS"), OdbcBraced(host), OdbcBraced(port));
  if (!user.empty()) out += fmt::format(";UID={};PWD={}", OdbcBraced(user), OdbcBraced(password));
  out += ";ClientCharset=" + OdbcBraced("UTF-8");
  for (const auto& [k, v] : *params) {
    std::string key = Lower(k);
    if (key == "database") {
      out += ";Database=" + OdbcBraced(v);
    } else if (key == "encrypt") {
      std::string e = Lower(v);
      std::string mode = e == "disable" ? "off" : e == "false" ? "request" : e == "true" ? "require" : "";
      if (mode.empty()) return Fail(Bad(fmt::format("invalid encrypt \"{}\"", v)));
      out += ";Encryption=" + OdbcBraced(mode);
    } else if (key == "app name") {
      out += ";APP=" + OdbcBraced(v);
    } else if (IsWord(k)) {
      out += fmt::format(";{}={}", k, OdbcBraced(v));
    } else {
      return Fail(Bad(fmt::format("invalid parameter name \"{}\"", k)));
    }
  }
  return out;
}

Result<Rewritten> RewriteAtParams(std::string_view text) {
  Rewritten r;
  r.text.reserve(text.size());
  std::size_t i = 0;
  auto copy_until = [&](std::string_view end, bool doubled) {
    // Copies through the closing `end`; a doubled closer stays inside.
    std::size_t start = i;
    i += 1;
    for (;;) {
      auto pos = text.find(end, i);
      if (pos == std::string_view::npos) {
        i = text.size();
        break;
      }
      i = pos + end.size();
      if (doubled && text.substr(i, end.size()) == end) {
        i += end.size();
        continue;
      }
      break;
    }
    r.text.append(text.substr(start, i - start));
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'') {
      copy_until("'", true);
    } else if (c == '"') {
      copy_until("\"", true);
    } else if (c == '[') {
      copy_until("]", true);
    } else if (c == '-' && text.substr(i, 2) == "--") {
      copy_until("\n", false);
    } else if (c == '/' && text.substr(i, 2) == "/*") {
      auto end = text.find("*/", i + 2);
      std::size_t stop = end == std::string_view::npos ? text.size() : end + 2;
      r.text.append(text.substr(i, stop - i));
      i = stop;
    } else if (c == '@' && (text[i + 1] == 'p' || text[i + 1] == 'P') &&
               (i == 0 || !IsIdentChar(text[i - 1])) && i + 2 < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[i + 2]))) {
      std::size_t j = i + 2;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j < text.size() && IsIdentChar(text[j])) {
        r.text.append(text.substr(i, j - i));  // "@p1x" is a variable, not a mark
        i = j;
        continue;
      }
      std::string_view digits = text.substr(i + 2, j - i - 2);
      if (digits.size() > 4 || digits[0] == '0') return Fail(Bad(fmt::format("invalid placeholder \"@p{}\"", digits)));
      r.order.push_back(std::stoul(std::string(digits)));
      r.text.push_back('?');
      i = j;
    } else {
      r.text.push_back(c);
      ++i;
    }
  }
  return r;
}

}  // namespace zv::platform::sql::internal
