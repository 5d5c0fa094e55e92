#include "metadata/db/daos/stats.h"

#include <limits>

namespace zv::metadata::db::daos::internal {

Error WrapStatsError(const std::string& message, const Error& cause) {
  std::string text = message;
  if (auto at = text.find("%v"); at != std::string::npos) text.replace(at, 2, cause.Text());
  return Error(text + ": " + cause.Text()).WithCause(cause);
}

platform::sql::builder::SqlizerPtr SaturatingAdd(const std::string& column, const platform::sql::Value& increment) {
  namespace b = platform::sql::builder;
  const std::int64_t n = increment.type() == platform::sql::Value::Type::kInt ? increment.int_value() : 0;
  if (n > 0) {
    // column > MAX - n  <=>  column + n > MAX
    return b::Expr("CASE WHEN " + column + " > ? THEN 9223372036854775807 ELSE " + column + " + ? END",
                   {platform::sql::Value(std::numeric_limits<std::int64_t>::max() - n), increment});
  }
  if (n < 0) {
    return b::Expr("CASE WHEN " + column + " < ? THEN (-9223372036854775807 - 1) ELSE " + column + " + ? END",
                   {platform::sql::Value(std::numeric_limits<std::int64_t>::min() - n), increment});
  }
  return b::Expr(column + " + ?", {increment});
}

}  // namespace zv::metadata::db::daos::internal
