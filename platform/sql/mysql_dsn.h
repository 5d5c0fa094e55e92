// Reading of MySQL/MariaDB data sources
// "user:password@tcp(host:port)/db?param=value&..." (or "unix(path)"):
// the user runs to the first ":", the password to the last "@" before the
// address. Private to the sql library; separate for its tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::platform::sql::internal {

enum class MysqlTls { kFalse, kPreferred, kSkipVerify, kTrue };

struct MysqlDsn {
  std::string user;
  std::string password;
  std::string host;  // empty with a socket
  unsigned port = 3306;
  std::string socket;
  std::string database;
  std::string charset = "utf8mb4";
  MysqlTls tls = MysqlTls::kPreferred;
  std::chrono::seconds timeout{30};
  std::chrono::seconds read_timeout{0};  // 0: none
  std::chrono::seconds write_timeout{0};
};

Result<MysqlDsn> ParseMysqlDsn(std::string_view dsn);

}  // namespace zv::platform::sql::internal
