#include "metadata/base/dbutil/oracle/oracle.h"

#include <re2/re2.h>

#include "metadata/base/dbutil/jdbc/jdbc.h"
#include "metadata/model/database_type.h"
#include "platform/format/format.h"

namespace zv::metadata::base::dbutil::oracle {

Result<oracleDbUrl> parse(std::string_view connect) {
  static const RE2 pattern("^((?:[/]{0}|[/]{2})[a-zA-Z0-9.\\-]+):?([0-9]*)([:/])(.*)");
  std::string host, port, separator, name;
  if (!RE2::PartialMatch(connect, pattern, &host, &port, &separator, &name)) {
    return Fail(zv::Errorf("Could not parse jdbc url's connect part: %s", std::string(connect)));
  }
  oracleDbUrl out{host, port.empty() ? "1521" : port, "", ""};
  (separator == "/" ? out.service : out.sid) = name;
  return out;
}

Result<std::string> Convert(const zv::Context& ctx, commons::log::Logger& logger, std::string_view url,
                            std::string_view user, std::string_view password) {
  jdbc::TraceStep step(ctx, logger, "JDBC to Oracle URL conversion");
  const std::size_t at = url.find('@');
  if (at == std::string_view::npos || url.find('@', at + 1) != std::string_view::npos) {
    return Fail(zv::Errorf("Could not parse jdbc url: %s",
                                   model::MaskDatabaseUrl(url, model::DatabaseType::kOracle)));
  }
  const std::string_view connect = url.substr(at + 1);
  static const RE2 description("^\\(DESCRIPTION|DESCRIPTION_LIST=.*\\)$");
  if (RE2::PartialMatch(connect, description)) return zv::format::Sprintf("%s/%s@%s", user, password, connect);
  auto parsed = parse(connect);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->sid.empty() || parsed->service.empty()) {
    return zv::format::Sprintf(
        "%s/%s@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=%s)(PORT=%s))(CONNECT_DATA=(SERVER=DEDICATED)(SID=%s)))", user,
        password, parsed->hostname, parsed->port, parsed->sid);
  }
  return zv::format::Sprintf("%s/%s@%s:%s/%s", user, password, parsed->hostname, parsed->port, parsed->service);
}

}  // namespace zv::metadata::base::dbutil::oracle
