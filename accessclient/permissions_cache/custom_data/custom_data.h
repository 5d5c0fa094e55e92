// The repository server's part of a permission's custom data: the
// repository keys a permission covers and the include and exclude path
// patterns within them, the repository types, and the administrator flag of
// a user's or group's custom data.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accessclient/utils/logger/logger.h"
#include "platform/context/context.h"

namespace zv::accessclient::permissions_cache::custom_data {

enum class DepotrixRepoType : int { UNSET = 0, LOCAL = 1, REMOTE = 2 };

// "UNSET", "LOCAL" or "REMOTE"; "" for a value outside the table.
std::string AsString(DepotrixRepoType type);
// The type named by `text`, in any letter case; {UNSET, false} when unknown.
std::pair<DepotrixRepoType, bool> ParseRepoType(std::string_view text);

// The parsed form. Each pattern list is its text split at every ",", with
// nothing trimmed and empty entries kept.
struct DepotrixPermissionCustomData {
  std::vector<std::string> ExcludePattern{};
  std::vector<std::string> IncludePattern{};
  std::vector<std::string> RepoKeys{};
};

// Reads the JSON object of a permission's custom data; nullopt (after a
// warning through `logger`) when it is empty, not JSON, or a member has the
// wrong JSON type.
std::optional<DepotrixPermissionCustomData> ParsePermissionCustomData(const zv::Context& ctx,
                                                                      const std::shared_ptr<utils::logger::Logger>& logger,
                                                                      std::string_view text);

// True when `custom_data` maps "depotrix_admin" to exactly "true".
bool HasAdminCustomData(const std::map<std::string, std::string>& custom_data);

}  // namespace zv::accessclient::permissions_cache::custom_data
