#include "router/service/routes/pathfuncs.h"

#include <cstdlib>
#include <vector>

#include "api/protoutil/enum.h"
#include "platform/format/format.h"
#include "platform/re/re.h"

namespace zv::router::service::routes {

namespace reg = ::zv::api::router::registry;

namespace {

constexpr std::string_view kReservedPrefixes[] = {"/router/", "/com.zorvik.router."};

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a literal path in a rule may hold: RFC 3986 path characters
// without the engine's separators "," and ";".
bool IsLiteralPathChar(char c) {
  return IsAlnum(c) || std::string_view("-._~!$&'()*+=:@/%").find(c) != std::string_view::npos;
}

bool IsRegexMeta(char c) { return std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos; }

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// The literal meaning of a pattern that holds no regex operator ("." counts
// as itself, "\x" as x for punctuation x); false when it holds one.
bool Unescape(std::string_view pattern, std::string& out) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size() || IsAlnum(pattern[i + 1])) return false;
      out += pattern[++i];
    } else if (c == '.' || !IsRegexMeta(c)) {
      out += c;
    } else {
      return false;
    }
  }
  return true;
}

// The engine finds the end of "{name:regex}" by counting braces.
bool BracesBalanced(std::string_view s) {
  int depth = 0;
  for (char c : s) {
    if (c == '{') ++depth;
    if (c == '}' && --depth < 0) return false;
  }
  return depth == 0;
}

bool TemplatePartsCompile(std::string_view pattern) {
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    const std::string_view part = pattern.substr(start, slash - start);
    if (!part.empty()) {
      if (!BracesBalanced(part)) return false;
      if (!platform::re::Compile(part)) return false;
    }
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::string RegexToPath(std::string_view pattern) {
  std::string_view rest = pattern;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string out;
  std::size_t index = 0, start = 0;
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    const std::string_view part = rest.substr(start, slash - start);
    if (!part.empty()) {
      out += "/{part" + std::to_string(index) + ":" + std::string(part) + "}";
    }
    ++index;
    start = slash + 1;
  }
  if (out.empty()) out = "/";
  if (pattern.ends_with('/') && pattern != "/" && !out.ends_with('/')) out += '/';
  return out;
}

std::string PathStrip(std::string_view pattern) {
  std::string_view p = TrimSuffix(TrimSuffix(pattern, ".*"), "(.*)");
  std::string out;
  for (char c : p) {
    if (c != '\\') out += c;
  }
  if (out.starts_with('/')) out.erase(0, 1);
  return "/" + out;
}

bool IsExactMatch(std::string_view pattern) { return !pattern.ends_with(".*") && !pattern.ends_with("(.*)"); }

std::string AddPrefix(std::string_view pattern, std::string_view replacement) {
  std::string out;
  if (!replacement.empty()) {
    std::string_view r = TrimSuffix(replacement, "$1");
    if (r.starts_with('/')) r.remove_prefix(1);
    out = "/" + std::string(r);
  } else {
    out = PathStrip(pattern);
  }
  if (out.ends_with('/')) out.pop_back();
  return out;
}

zv::Result<std::string> SchemeString(reg::EndpointProtocol protocol) {
  switch (protocol) {
    case reg::HTTP1:
      return std::string("http");
    case reg::HTTP2:
      return std::string("h2c");
    default:
      return zv::Fail(zv::Errorf("unsupported protocol '%s'", ::zv::api::protoutil::EnumString(protocol)));
  }
}

std::string NormalizeFilePath(std::string_view path) {
  const char* os = std::getenv("ZV_ROUTER_TEST_OVERRIDE_OS");
  if (std::string_view(os ? os : "linux") != "windows") return std::string(path);
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

std::string Clip(std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return std::string(value);
  return std::string(value.substr(0, limit)) + "...";
}

zv::Status CheckRoutePath(std::string_view full_match, std::string_view full_replace) {
  // Messages name the values cut to a bounded length.
  const std::string match = Clip(full_match);
  const std::string replace = Clip(full_replace);
  for (char c : full_match) {
    if (c <= ' ' || c >= 0x7f) {
      return zv::Fail(zv::Errorf("route path matcher %q contains a blank, control or non-ASCII character", match));
    }
  }
  const bool exact = IsExactMatch(full_match);
  const std::string_view stem = exact ? full_match : TrimSuffix(TrimSuffix(full_match, ".*"), "(.*)");
  std::string literal;
  if (!Unescape(stem, literal)) {
    return zv::Fail(zv::Errorf(
        "route path matcher %q cannot be routed: only a literal path, optionally followed by \".*\" or \"(.*)\", is "
        "supported",
        match));
  }
  for (char c : literal) {
    if (!IsLiteralPathChar(c)) {
      return zv::Fail(zv::Errorf("route path matcher %q contains %q, which a route rule cannot carry", match,
                                 std::string(1, c)));
    }
  }
  const std::string path = literal.starts_with('/') ? literal : "/" + literal;
  for (std::string_view reserved : kReservedPrefixes) {
    // A prefix that a router path begins with would capture it as well.
    if (path.starts_with(reserved) || (!exact && reserved.starts_with(path))) {
      return zv::Fail(zv::Errorf("route path matcher %q would capture the router's own paths (%q, %q)", match,
                                 kReservedPrefixes[0], kReservedPrefixes[1]));
    }
  }
  // An exact rule matches the request path as it stands, which always
  // begins with "/".
  if (exact && !literal.starts_with('/')) {
    return zv::Fail(zv::Errorf("route path matcher %q is an exact path and must begin with \"/\"", match));
  }
  if (!TemplatePartsCompile(full_match)) {
    return zv::Fail(zv::Errorf("route path matcher %q cannot be written as a path template", match));
  }
  if (!full_replace.empty()) {
    const bool ends_with_group = full_replace.ends_with("$1");
    const std::string_view prefix = TrimSuffix(full_replace, "$1");
    for (char c : prefix) {
      if (c == '$' || !IsLiteralPathChar(c)) {
        return zv::Fail(zv::Errorf(
            "route path replacement %q cannot be routed: only a literal path, optionally followed by \"$1\", is "
            "supported",
            replace));
      }
    }
    if (!exact && !ends_with_group) {
      return zv::Fail(zv::Errorf("route path replacement %q of the prefix matcher %q must end with \"$1\"", replace,
                                 match));
    }
  }
  return zv::Ok();
}

bool IsSafeNodeId(std::string_view node_id) {
  if (node_id.empty()) return false;
  for (char c : node_id) {
    if (!IsAlnum(c) && std::string_view("-._~:@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string UrlHost(std::string_view ip) {
  if (ip.empty()) return "";
  bool host = true, v6 = ip.find(':') != std::string_view::npos;
  for (char c : ip) {
    host = host && (IsAlnum(c) || c == '.' || c == '-');
    v6 = v6 && (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.');
  }
  if (host) return std::string(ip);
  if (v6) return "[" + std::string(ip) + "]";
  return "";
}

}  // namespace zv::router::service::routes
