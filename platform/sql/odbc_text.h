// Texts of the SQL Server driver: the ODBC connection string made from a
// "sqlserver://user:password@host:port?database=name&..." data source, and
// the rewrite of "@pN" placeholders to ODBC's positional "?". Private to the
// sql library; separate for its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace zv::platform::sql::internal {

// `value` in ODBC braces, with "}" doubled, so no value can end its field
// or start another.
std::string OdbcBraced(std::string_view value);

// The ODBC connection string for the FreeTDS driver. The password is
// percent-decoded; every value is braced; parameter names must be words.
Result<std::string> OdbcConnectionString(std::string_view dsn);

struct Rewritten {
  std::string text;                // "@pN" replaced by "?"
  std::vector<std::size_t> order;  // for each "?", the 1-based N it stood for
};

// Replaces each "@pN" outside quotes, brackets and comments by "?" and
// records N, so the arguments are bound in the order of the marks.
Result<Rewritten> RewriteAtParams(std::string_view text);

}  // namespace zv::platform::sql::internal
