// JSON records of permissions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accessclient/models/json_codec.h"

namespace zv::accessclient::models {

// Action names granted per user and per group.
struct Actions {
  std::map<std::string, std::vector<std::string>> Users{};
  std::map<std::string, std::vector<std::string>> Groups{};
};

struct PermissionsRequest {
  std::string Name{};
  std::string ResourceType{};
  std::string DisplayName{};
  std::string ServiceId{};
  std::string CustomData{};  // a JSON document kept as text; always written
  std::optional<models::Actions> Actions{};
  std::vector<std::string> Include{};  // path patterns
  std::vector<std::string> Exclude{};  // path patterns
};

// As PermissionsRequest, but "resource_type" is always written and
// "custom_data" left out when empty.
struct PermissionsResponse {
  std::string Name{};
  std::string ResourceType{};
  std::string DisplayName{};
  std::string ServiceId{};
  std::string CustomData{};
  std::optional<models::Actions> Actions{};
  std::vector<std::string> Include{};
  std::vector<std::string> Exclude{};
};

struct AllPermissionsResponse {
  std::vector<PermissionsResponse> AllPermissions{};
};

template <>
struct JsonSchema<Actions> {
  static constexpr std::string_view kName = "Actions";
  static constexpr auto Fields() {
    return std::make_tuple(OmitEmpty("users", &Actions::Users), OmitEmpty("groups", &Actions::Groups));
  }
};

template <>
struct JsonSchema<PermissionsRequest> {
  static constexpr std::string_view kName = "PermissionsRequest";
  static constexpr auto Fields() {
    using T = PermissionsRequest;
    return std::make_tuple(OmitEmpty("name", &T::Name), OmitEmpty("resource_type", &T::ResourceType),
                           OmitEmpty("display_name", &T::DisplayName), OmitEmpty("service_id", &T::ServiceId),
                           Field("custom_data", &T::CustomData), OmitEmpty("actions", &T::Actions),
                           OmitEmpty("include", &T::Include), OmitEmpty("exclude", &T::Exclude));
  }
};

template <>
struct JsonSchema<PermissionsResponse> {
  static constexpr std::string_view kName = "PermissionsResponse";
  static constexpr auto Fields() {
    using T = PermissionsResponse;
    return std::make_tuple(OmitEmpty("name", &T::Name), Field("resource_type", &T::ResourceType),
                           OmitEmpty("display_name", &T::DisplayName), OmitEmpty("service_id", &T::ServiceId),
                           OmitEmpty("custom_data", &T::CustomData), OmitEmpty("actions", &T::Actions),
                           OmitEmpty("include", &T::Include), OmitEmpty("exclude", &T::Exclude));
  }
};

template <>
struct JsonSchema<AllPermissionsResponse> {
  static constexpr std::string_view kName = "AllPermissionsResponse";
  static constexpr auto Fields() {
    return std::make_tuple(OmitEmpty("permissions", &AllPermissionsResponse::AllPermissions));
  }
};

}  // namespace zv::accessclient::models
