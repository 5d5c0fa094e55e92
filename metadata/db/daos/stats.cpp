#include "metadata/db/daos/stats.h"

namespace zv::metadata::db::daos::internal {

Error WrapStatsError(const std::string& message, const Error& cause) {
  std::string text = message;
  if (auto at = text.find("%v"); at != std::string::npos) text.replace(at, 2, cause.Text());
  return Error(text + ": " + cause.Text()).WithCause(cause);
}

}  // namespace zv::metadata::db::daos::internal
