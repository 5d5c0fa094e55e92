#include "platform/sql/mysql_dsn.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/sql/dsn_util.h"

namespace zv::platform::sql::internal {
namespace {

Error Bad(std::string_view why) { return Error(fmt::format("mysql: {}", why), ErrorKind::kInvalidArgument); }

// "30s", "500ms", "2m" to whole seconds (rounded up); nullopt when malformed.
std::optional<std::chrono::seconds> ParseSeconds(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
  if (i == 0 || i > 9) return std::nullopt;
  long long n = std::stoll(std::string(v.substr(0, i)));
  std::string_view unit = v.substr(i);
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "ms") return std::chrono::seconds((n + 999) / 1000);
  if (unit == "m") return std::chrono::seconds(n * 60);
  return std::nullopt;
}

}  // namespace

Result<MysqlDsn> ParseMysqlDsn(std::string_view dsn) {
  MysqlDsn d;
  // The address starts after the last "@" that precedes "tcp(" or "unix(".
  std::size_t addr = std::string_view::npos;
  for (std::size_t at = dsn.find('@'); at != std::string_view::npos; at = dsn.find('@', at + 1)) {
    std::string_view rest = dsn.substr(at + 1);
    if (rest.starts_with("tcp(") || rest.starts_with("unix(")) addr = at;
  }
  std::string_view rest;
  if (addr != std::string_view::npos) {
    std::string_view cred = dsn.substr(0, addr);
    auto colon = cred.find(':');
    d.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) d.password = std::string(cred.substr(colon + 1));
    rest = dsn.substr(addr + 1);
  } else if (dsn.starts_with("tcp(") || dsn.starts_with("unix(")) {
    rest = dsn;
  } else {
    return Fail(Bad("data source needs an address \"tcp(host:port)\" or \"unix(path)\""));
  }
  bool tcp = rest.starts_with("tcp(");
  rest.remove_prefix(tcp ? 4 : 5);
  auto close = rest.find(')');
  if (close == std::string_view::npos) return Fail(Bad("unclosed address"));
  std::string_view address = rest.substr(0, close);
  rest.remove_prefix(close + 1);
  if (tcp) {
    auto colon = address.rfind(':');
    std::string_view host = address.substr(0, colon);
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    d.host = host.empty() ? "127.0.0.1" : std::string(host);
    if (colon != std::string_view::npos) {
      std::string_view p = address.substr(colon + 1);
      if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Fail(Bad(fmt::format("invalid port \"{}\"", p)));
      }
      d.port = static_cast<unsigned>(std::stoul(std::string(p)));
      if (d.port == 0 || d.port > 65535) return Fail(Bad(fmt::format("invalid port \"{}\"", p)));
    }
  } else {
    if (address.empty()) return Fail(Bad("empty socket path"));
    d.socket = std::string(address);
  }
  if (!rest.starts_with("/")) return Fail(Bad("the address must be followed by \"/\" and the database"));
  rest.remove_prefix(1);
  auto q = rest.find('?');
  d.database = std::string(rest.substr(0, q));
  if (q == std::string_view::npos) return d;
  auto params = ParseQuery(rest.substr(q + 1));
  if (!params) return Fail(params.error());
  for (auto& [k, v] : *params) {
    if (k == "charset") {
      // First of a comma list; a name of letters and digits only.
      std::string cs = v.substr(0, v.find(','));
      if (cs.empty() || !std::all_of(cs.begin(), cs.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; })) {
        return Fail(Bad(fmt::format("invalid charset \"{}\"", v)));
      }
      d.charset = cs;
    } else if (k == "tls") {
      if (v == "false") d.tls = MysqlTls::kFalse;
      else if (v == "preferred") d.tls = MysqlTls::kPreferred;
      else if (v == "skip-verify") d.tls = MysqlTls::kSkipVerify;
      else if (v == "true") d.tls = MysqlTls::kTrue;
      else return Fail(Bad(fmt::format("invalid tls \"{}\"", v)));
    } else if (k == "timeout" || k == "readTimeout" || k == "writeTimeout") {
      auto s = ParseSeconds(v);
      if (!s) return Fail(Bad(fmt::format("invalid {} \"{}\"", k, v)));
      (k == "timeout" ? d.timeout : k == "readTimeout" ? d.read_timeout : d.write_timeout) = *s;
    } else if (k == "parseTime" || k == "clientFoundRows") {
      // Found rows are always reported; times arrive as text.
      if (!ParseBool(v)) return Fail(Bad(fmt::format("invalid {} \"{}\"", k, v)));
    } else {
      return Fail(Bad(fmt::format("unknown parameter \"{}\"", k)));
    }
  }
  return d;
}

}  // namespace zv::platform::sql::internal
