// Names shared by the access client's packages: the REST endpoints the
// library knows and its User-Agent.
#pragma once

#include <string_view>

namespace zv::accessclient::common {

// Index into the endpoint table of the credentials.
using EndPointsType = int;

inline constexpr EndPointsType kOpenIdAuth = 0;
inline constexpr EndPointsType kLogin = 1;
inline constexpr EndPointsType kAdminToken = 2;
inline constexpr EndPointsType kOpenIdInfo = 3;
inline constexpr EndPointsType kBinMgrGroups = 4;
inline constexpr EndPointsType kBinMgrServiceId = 5;
inline constexpr EndPointsType kOAuthToken = 6;
inline constexpr EndPointsType kVerify = 7;
inline constexpr EndPointsType kRevoke = 8;
inline constexpr EndPointsType kRootCert = 9;
inline constexpr EndPointsType kUsers = 10;
inline constexpr EndPointsType kPermissions = 11;
inline constexpr EndPointsType kImportEntities = 12;
inline constexpr EndPointsType kRegistry = 13;
inline constexpr EndPointsType kJoin = 14;
inline constexpr EndPointsType kGroups = 15;
inline constexpr EndPointsType kPing = 16;
inline constexpr EndPointsType kConnectionInfo = 17;
inline constexpr EndPointsType kCertificateSign = 18;
inline constexpr EndPointsType kRootCa = 19;

// Product token and version of the library, as sent in "User-Agent".
inline constexpr std::string_view kUserAgent = "zorvik-access-client/4.0.0";

}  // namespace zv::accessclient::common
