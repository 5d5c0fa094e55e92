#include "metadata/base/dbutil/mysql/mysql.h"

#include <algorithm>
#include <map>
#include <vector>

#include "metadata/base/dbutil/jdbc/jdbc.h"
#include "platform/format/format.h"

namespace zv::metadata::base::dbutil::mysql {
namespace {

std::string FirstValue(const jdbc::Values& values, const std::string& name) {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string handleSsl(const jdbc::Values& values) {
  const std::string use_ssl = FirstValue(values, "useSSL");
  if (use_ssl == "true") return FirstValue(values, "verifyServerCertificate") == "false" ? "skip-verify" : "true";
  if (use_ssl == "false") return "false";
  return "preferred";
}

std::string CharacterSet(const std::string& encoding) { return encoding == "UTF-8" ? "utf8" : encoding; }

std::map<std::string, std::string> handleQueryParams(const jdbc::Values& values) {
  std::map<std::string, std::string> params = {
      {"parseTime", "true"}, {"clientFoundRows", "true"}, {"tls", handleSsl(values)}};
  const std::string encoding = FirstValue(values, "characterEncoding");
  if (!encoding.empty()) params["charset"] = CharacterSet(encoding);
  return params;
}

std::string queryParamToString(const std::map<std::string, std::string>& params) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : params) parts.push_back(k + "=" + v);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "&") + p;
  return out;
}

}  // namespace

Result<std::string> Convert(const zv::Context& ctx, commons::log::Logger& logger, std::string_view rest,
                            std::string_view user, std::string_view password) {
  jdbc::TraceStep step(ctx, logger, "JDBC to MySQL URL conversion");
  auto url = jdbc::Parse("mysql://" + std::string(rest));
  if (!url) return Fail(url.error());
  const std::string port = url->port.empty() ? "3306" : url->port;
  return zv::format::Sprintf("%s:%s@tcp(%s:%s)/%s?%s", user, password, url->host, port, jdbc::Trim(url->path, '/'),
                             queryParamToString(handleQueryParams(url->Query())));
}

}  // namespace zv::metadata::base::dbutil::mysql
