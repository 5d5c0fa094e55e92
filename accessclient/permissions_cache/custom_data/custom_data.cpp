#include "accessclient/permissions_cache/custom_data/custom_data.h"

#include "accessclient/models/json_codec.h"
#include "platform/strings/strings.h"

namespace zv::accessclient::permissions_cache::custom_data {

namespace {

struct DepotrixPermissionCustomDataAux {
  std::string ExcludePattern{};
  std::string IncludePattern{};
  std::vector<std::string> RepoKeys{};
};


}  // namespace
}  // namespace zv::accessclient::permissions_cache::custom_data

namespace zv::accessclient::models {
template <>
struct JsonSchema<permissions_cache::custom_data::DepotrixPermissionCustomDataAux> {
  static constexpr std::string_view kName = "depotrixPermissionCustomDataAux";
  static constexpr auto Fields() {
    using T = permissions_cache::custom_data::DepotrixPermissionCustomDataAux;
    return std::make_tuple(Field("excludePattern", &T::ExcludePattern), Field("includePattern", &T::IncludePattern),
                           Field("repoKeys", &T::RepoKeys));
  }
};
}  // namespace zv::accessclient::models

namespace zv::accessclient::permissions_cache::custom_data {

std::string AsString(DepotrixRepoType type) {
  switch (type) {
    case DepotrixRepoType::UNSET: return "UNSET";
    case DepotrixRepoType::LOCAL: return "LOCAL";
    case DepotrixRepoType::REMOTE: return "REMOTE";
  }
  return "";
}

std::pair<DepotrixRepoType, bool> ParseRepoType(std::string_view text) {
  using platform::strings::EqualFoldAscii;
  if (EqualFoldAscii(text, "UNSET")) return {DepotrixRepoType::UNSET, true};
  if (EqualFoldAscii(text, "LOCAL")) return {DepotrixRepoType::LOCAL, true};
  if (EqualFoldAscii(text, "REMOTE")) return {DepotrixRepoType::REMOTE, true};
  return {DepotrixRepoType::UNSET, false};
}

std::optional<DepotrixPermissionCustomData> ParsePermissionCustomData(
    const zv::Context& ctx, const std::shared_ptr<utils::logger::Logger>& logger, std::string_view text) {
  auto aux = models::Unmarshal<DepotrixPermissionCustomDataAux>(text);
  if (!aux) {
    utils::logger::OrDefault(logger)->Warnf(
        ctx, "[depo_utils] failed to parse user custom data: '%v'. Assuming no custom data.", text);
    return std::nullopt;
  }
  return DepotrixPermissionCustomData{platform::strings::Split(aux->ExcludePattern, ','), platform::strings::Split(aux->IncludePattern, ','),
                                      std::move(aux->RepoKeys)};
}

bool HasAdminCustomData(const std::map<std::string, std::string>& custom_data) {
  auto it = custom_data.find("depotrix_admin");
  return it != custom_data.end() && it->second == "true";
}

}  // namespace zv::accessclient::permissions_cache::custom_data
