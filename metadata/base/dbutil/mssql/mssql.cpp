#include "metadata/base/dbutil/mssql/mssql.h"

#include "metadata/base/dbutil/jdbc/jdbc.h"
#include "platform/format/format.h"

namespace zv::metadata::base::dbutil::mssql {
namespace {

std::string escapeCredential(std::string_view credential) {
  std::string escaped = jdbc::QueryEscape(credential);
  jdbc::ReplaceAll(escaped, "+", "%20");
  return escaped;
}

}  // namespace

Result<std::string> Convert(const zv::Context& ctx, commons::log::Logger& logger, std::string_view rest,
                            std::string_view user, std::string_view password) {
  jdbc::TraceStep step(ctx, logger, "JDBC to MS-SQL URL conversion");
  std::string text(rest);
  jdbc::ReplaceAll(text, "databaseName=", "database=");
  if (auto first = text.find(';'); first != std::string::npos) {
    text[first] = '?';
    jdbc::ReplaceAll(text, ";", "&");
  }
  while (!text.empty() && text.back() == '&') text.pop_back();
  auto url = jdbc::Parse("sqlserver://" + text);
  if (!url) return Fail(url.error());
  if (text.find("database=") == std::string::npos) {
    return Fail(Error("could not derive dbname/hostname from jdbc url"));
  }
  const std::string port = url->port.empty() ? "1433" : url->port;
  return zv::format::Sprintf("%s://%s:%s@%s:%s?%s", "sqlserver", user, escapeCredential(password), url->host, port,
                             url->raw_query);
}

}  // namespace zv::metadata::base::dbutil::mssql
