#include "metadata/base/dbutil/postgres/postgres.h"

#include <re2/re2.h>

#include <array>
#include <cctype>
#include <map>

#include "metadata/base/dbutil/jdbc/jdbc.h"
#include "platform/format/format.h"

namespace zv::metadata::base::dbutil::postgres {
namespace {

const std::map<std::string, std::string>& SslValues() {
  static const std::map<std::string, std::string> m = {{"true", "verify-full"}, {"false", "disable"}};
  return m;
}

const std::map<std::string, std::string>& SslModeValues() {
  static const std::map<std::string, std::string> m = {{"prefer", "disable"},     {"allow", "disable"},
                                                       {"require", "require"},    {"disable", "disable"},
                                                       {"verify-ca", "verify-ca"}, {"verify-full", "verify-full"}};
  return m;
}

constexpr std::array<std::string_view, 26> kPassThrough = {
    "hostaddr",  "passfile",     "connect_timeout", "client_encoding", "options",      "application_name",
    "fallback_application_name", "keepalives",      "keepalives_idle", "keepalives_interval", "keepalives_count",
    "tcp_user_timeout", "tty",   "replication",     "gssencmode",      "requiressl",   "sslcompression",
    "sslcert",   "sslkey",       "sslrootcert",     "sslcrl",          "requirepeer",  "krbsrvname",
    "gsslib",    "service",      "target_session_attrs"};

// The parameters with the values of "password" and "pwd" (any case) hidden.
jdbc::Values WithoutPasswords(jdbc::Values values) {
  for (auto& [name, list] : values) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "password" || lower == "pwd") list.assign(list.size(), "xxxxx");
  }
  return values;
}

std::string getOrDefault(const zv::Context& ctx, commons::log::Logger& logger,
                         const std::map<std::string, std::string>& table, const std::string& value,
                         const jdbc::Values& all) {
  auto it = table.find(value);
  if (it != table.end()) return it->second;
  logger.Warningfc(ctx, "Unknown ssl parameter in JDBC URL: %s", jdbc::ValuesText(WithoutPasswords(all)));
  return "disable";
}

std::string handleSsl(const zv::Context& ctx, commons::log::Logger& logger, const jdbc::Values& values) {
  if (auto it = values.find("ssl"); it != values.end()) {
    return getOrDefault(ctx, logger, SslValues(), it->second.empty() ? "" : it->second.front(), values);
  }
  if (auto it = values.find("sslmode"); it != values.end()) {
    return getOrDefault(ctx, logger, SslModeValues(), it->second.empty() ? "" : it->second.front(), values);
  }
  logger.Infofc(ctx, "No ssl parameter found, falling back to sslmode=disable");
  return "disable";
}

std::string handleQueryParams(const jdbc::Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    bool kept = false;
    for (std::string_view p : kPassThrough) kept = kept || p == name;
    if (kept && !list.empty()) out += name + "=" + list.front() + " ";
  }
  return out;
}

std::string escape(std::string_view credential) {
  std::string out(credential);
  jdbc::ReplaceAll(out, "\\", "\\\\");
  jdbc::ReplaceAll(out, "'", "\\'");
  return out;
}

}  // namespace

Result<std::string> Convert(const zv::Context& ctx, commons::log::Logger& logger, std::string_view rest,
                            std::string_view user, std::string_view password) {
  jdbc::TraceStep step(ctx, logger, "JDBC to PostgreSQL URL conversion");
  static const RE2 localhost("localhost([:/?])");
  std::string text(rest);
  RE2::GlobalReplace(&text, localhost, "127.0.0.1\\1");
  if (auto at = text.find('@'); at != std::string::npos) text.erase(0, at + 1);
  auto url = jdbc::Parse("postgresql://" + text);
  if (!url) return Fail(url.error());
  std::string quoted_user(user);
  jdbc::ReplaceAll(quoted_user, "'", "\\'");
  const jdbc::Values values = url->Query();
  const std::string port = url->port.empty() ? "5432" : url->port;
  std::string out = zv::format::Sprintf("user='%s' password='%s' dbname=%s host=%s port=%s sslmode=%s %s", quoted_user,
                                        escape(password), jdbc::Trim(url->path, '/'), url->host, port,
                                        handleSsl(ctx, logger, values), handleQueryParams(values));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace zv::metadata::base::dbutil::postgres
