#include "metadata/base/dbutil/jdbc/jdbc.h"

#include <cctype>

#include "commons/utils/stringutil/secrets.h"
#include "platform/format/format.h"
#include "platform/http/url.h"

namespace zv::metadata::base::dbutil::jdbc {
namespace {

// Percent-decodes `text`; in a query component "+" is a blank.
Result<std::string> Unescape(std::string_view text, bool query) {
  if (auto out = platform::http::Unescape(text, query)) return *out;
  const std::size_t at = text.find('%');
  return Fail(zv::Errorf("invalid URL escape %q", std::string(text.substr(at == std::string_view::npos ? 0 : at, 3))));
}

bool HostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

Result<Url> ParseUrl(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(Error("net/url: invalid control character in URL"));
  }
  Url u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  std::size_t i = 0;
  while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' || rest[i] == '-' ||
                             rest[i] == '.')) {
    ++i;
  }
  if (i == 0 || i >= rest.size() || rest[i] != ':' || !std::isalpha(static_cast<unsigned char>(rest[0]))) {
    return Fail(Error("missing protocol scheme"));
  }
  u.scheme = std::string(rest.substr(0, i));
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  rest = rest.substr(i + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.user_info = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
      const std::size_t close = host.find(']');
      if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
      port = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!port.empty() && port.front() != ':') {
        return Fail(zv::Errorf("invalid port %q after host", std::string(port)));
      }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (!port.empty()) {
      for (char c : port.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return Fail(zv::Errorf("invalid port %q after host", std::string(port)));
        }
      }
      u.port = std::string(port.substr(1));
    }
    for (char c : host) {
      if (!HostChar(c)) return Fail(zv::Errorf("invalid character %q in host name", std::string(1, c)));
    }
    auto decoded = Unescape(host, false);
    if (!decoded) return Fail(decoded.error());
    u.host = std::move(*decoded);
  }
  auto path = Unescape(rest, false);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

}  // namespace

Values Url::Query() const {
  Values values;
  const platform::http::QueryValues parsed = platform::http::ParseQuery(raw_query);
  for (const auto& [key, value] : parsed.pairs()) values[key].push_back(value);
  return values;
}

Result<Url> Parse(std::string_view raw) {
  auto u = ParseUrl(raw);
  if (u) return u;
  return Fail(zv::Errorf("parse %q: %s", commons::utils::stringutil::MaskUrlCredentials(raw), u.error().Text()));
}

std::string QueryEscape(std::string_view text) { return platform::http::QueryEscape(text); }

std::string Trim(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return std::string(text);
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string ValuesText(const Values& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, list] : values) {
    if (!first) out += ' ';
    first = false;
    out += key + ":[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i > 0 ? " " : "") + list[i];
    out += ']';
  }
  return out + "]";
}

TraceStep::TraceStep(const zv::Context& ctx, commons::log::Logger& logger, std::string step)
    : ctx_(ctx), logger_(logger), step_(std::move(step)) {
  logger_.Tracefc(ctx_, "%s: begin", step_);
}

TraceStep::~TraceStep() { logger_.Tracefc(ctx_, "%s: end", step_); }

}  // namespace zv::metadata::base::dbutil::jdbc
