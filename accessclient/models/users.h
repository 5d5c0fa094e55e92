// JSON records of users, groups, user import and authentication answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "accessclient/models/errors.h"
#include "accessclient/models/json_codec.h"
#include "platform/core/result.h"

namespace zv::accessclient::models {

struct BasicRequest {
  std::string UserName{};
  std::string Password{};
};

struct Group {
  std::string Id{};
  std::string Description{};
  std::string Realm{};
  std::string Created{};
  std::string GroupName{};
  bool AutoJoin = false;
  std::string RealmAttributes{};
  std::string Modified{};
  std::map<std::string, std::string> CustomData{};
};

// A user as the access service describes it; `G` is what its group list
// holds: whole groups (UserResponse) or group names (UserInAllUsersResponse).
template <class G>
struct BasicUser {
  std::string UserName{};
  std::string Email{};
  std::string FirstName{};
  std::string LastName{};
  std::string Status{};
  std::vector<std::string> AllowedIps{};
  std::string Realm{};
  std::string LastLoginTime{};
  bool PasswordExpired = false;
  std::int64_t PasswordLastModified = 0;
  std::string Created{};
  std::string Modified{};
  std::map<std::string, std::string> CustomData{};
  std::vector<G> Groups{};
};

using UserResponse = BasicUser<Group>;
using UserInAllUsersResponse = BasicUser<std::string>;

struct AllUserResponse {
  std::vector<UserInAllUsersResponse> Users{};
};

struct AllGroups {
  std::vector<Group> Groups{};
};

struct AllDtxGroupsModel {
  std::string Name{};
  std::string Uri{};
};

struct UserNamesGroupNamesRequest {
  std::vector<std::string> UserNames{};
  std::vector<std::string> GroupNames{};
};

struct CustomDataValue {
  std::string Value{};
  bool IsSensitive = false;
};

// Note the keys of the import differ from the user records' (customData,
// passwordLastModified; allowed_ips as one text).
struct UserRequestImportUsers {
  std::string Username{};
  std::string Password{};
  std::string Email{};
  std::string FirstName{};
  std::string LastName{};
  std::string AllowedIps{};
  std::string Realm{};
  std::string Status{};
  std::int64_t Created = 0;
  std::int64_t Modified = 0;
  std::int64_t PasswordLastModified = 0;
  std::map<std::string, CustomDataValue> CustomData{};
  std::vector<std::string> Groups{};
};

struct AccessImportUsers {
  std::string Version{};
  std::vector<UserRequestImportUsers> Users{};
};

// The (empty) answer of a user import.
struct ImportResponse {};

// The answer of the authentication calls: either an error message or a user.
struct UserAuth {
  ErrorMsg Err{};
  UserResponse User{};

  // Reads one body: a non-empty "error" fails with exactly that text (even
  // beside a user name); else malformed JSON fails; else the body is read
  // as a user, whose decoding result is returned when it holds a user name,
  // and "Unexpected model" is the failure otherwise.
  Status Decode(std::string_view body);
};

template <>
struct JsonSchema<BasicRequest> {
  static constexpr std::string_view kName = "BasicRequest";
  static constexpr auto Fields() {
    return std::make_tuple(Field("username", &BasicRequest::UserName), Field("password", &BasicRequest::Password));
  }
};

template <>
struct JsonSchema<Group> {
  static constexpr std::string_view kName = "Group";
  static constexpr auto Fields() {
    using T = Group;
    return std::make_tuple(OmitEmpty("id", &T::Id), OmitEmpty("description", &T::Description),
                           OmitEmpty("realm", &T::Realm), OmitEmpty("created", &T::Created),
                           OmitEmpty("group_name", &T::GroupName), OmitEmpty("auto_join", &T::AutoJoin),
                           OmitEmpty("realm_attributes", &T::RealmAttributes), OmitEmpty("modified", &T::Modified),
                           OmitEmpty("custom_data", &T::CustomData));
  }
};

template <class G>
struct JsonSchema<BasicUser<G>> {
  static constexpr std::string_view kName =
      std::is_same_v<G, Group> ? std::string_view("UserResponse") : std::string_view("UserInAllUsersResponse");
  static constexpr auto Fields() {
    using T = BasicUser<G>;
    return std::make_tuple(
        OmitEmpty("username", &T::UserName), OmitEmpty("email", &T::Email), OmitEmpty("first_name", &T::FirstName),
        OmitEmpty("last_name", &T::LastName), OmitEmpty("status", &T::Status),
        OmitEmpty("allowed_ips", &T::AllowedIps), OmitEmpty("realm", &T::Realm),
        OmitEmpty("last_login_time", &T::LastLoginTime), OmitEmpty("password_expired", &T::PasswordExpired),
        OmitEmpty("password_last_modified", &T::PasswordLastModified), OmitEmpty("created", &T::Created),
        OmitEmpty("modified", &T::Modified), OmitEmpty("custom_data", &T::CustomData),
        OmitEmpty("groups", &T::Groups));
  }
};

template <>
struct JsonSchema<AllUserResponse> {
  static constexpr std::string_view kName = "AllUserResponse";
  static constexpr auto Fields() { return std::make_tuple(Field("users", &AllUserResponse::Users)); }
};

template <>
struct JsonSchema<AllGroups> {
  static constexpr std::string_view kName = "AllGroups";
  static constexpr auto Fields() { return std::make_tuple(Field("groups", &AllGroups::Groups)); }
};

template <>
struct JsonSchema<AllDtxGroupsModel> {
  static constexpr std::string_view kName = "AllDtxGroupsModel";
  static constexpr auto Fields() {
    return std::make_tuple(OmitEmpty("name", &AllDtxGroupsModel::Name), OmitEmpty("uri", &AllDtxGroupsModel::Uri));
  }
};

template <>
struct JsonSchema<UserNamesGroupNamesRequest> {
  static constexpr std::string_view kName = "UserNamesGroupNamesRequest";
  static constexpr auto Fields() {
    return std::make_tuple(OmitEmpty("user_names", &UserNamesGroupNamesRequest::UserNames),
                           OmitEmpty("group_names", &UserNamesGroupNamesRequest::GroupNames));
  }
};

template <>
struct JsonSchema<CustomDataValue> {
  static constexpr std::string_view kName = "CustomDataValue";
  static constexpr auto Fields() {
    return std::make_tuple(OmitEmpty("value", &CustomDataValue::Value),
                           OmitEmpty("sensitive", &CustomDataValue::IsSensitive));
  }
};

template <>
struct JsonSchema<UserRequestImportUsers> {
  static constexpr std::string_view kName = "UserRequestImportUsers";
  static constexpr auto Fields() {
    using T = UserRequestImportUsers;
    return std::make_tuple(
        OmitEmpty("username", &T::Username), OmitEmpty("password", &T::Password), OmitEmpty("email", &T::Email),
        OmitEmpty("first_name", &T::FirstName), OmitEmpty("last_name", &T::LastName),
        OmitEmpty("allowed_ips", &T::AllowedIps), OmitEmpty("realm", &T::Realm), OmitEmpty("status", &T::Status),
        OmitEmpty("created", &T::Created), OmitEmpty("modified", &T::Modified),
        OmitEmpty("passwordLastModified", &T::PasswordLastModified), OmitEmpty("customData", &T::CustomData),
        OmitEmpty("groups", &T::Groups));
  }
};

template <>
struct JsonSchema<AccessImportUsers> {
  static constexpr std::string_view kName = "AccessImportUsers";
  static constexpr auto Fields() {
    return std::make_tuple(OmitEmpty("version", &AccessImportUsers::Version),
                           OmitEmpty("users", &AccessImportUsers::Users));
  }
};

template <>
struct JsonSchema<ImportResponse> {
  static constexpr std::string_view kName = "ImportResponse";
  static constexpr auto Fields() { return std::tuple<>(); }
};

}  // namespace zv::accessclient::models
