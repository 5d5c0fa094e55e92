#include "accessclient/utils/credentials/credentials.h"

#include <gtest/gtest.h>

namespace zv::accessclient::utils::credentials {
namespace {

using namespace common;

TEST(Credentials, EndpointTableOfBothKinds) {
  auto access = NewCredentialsService("http://localhost:8046/depotrix", "http://localhost:8046/access", "t");
  auto binmgr = NewCredentialsService("http://dtx:8081/artifactory", "", "t");
  ASSERT_EQ(access->kind(), AuthProviderCredentials::Kind::kAccess);
  ASSERT_EQ(binmgr->kind(), AuthProviderCredentials::Kind::kBinMgr);

  struct Case {
    EndPointsType endpoint;
    std::string access;
    std::string binmgr;
  };
  const Case cases[] = {
      {kOpenIdAuth, "http://localhost:8046/depotrix/api/system/gateway/openid/auth/",
       "http://dtx:8081/artifactory/api/system/gateway/openid/auth/"},
      {kBinMgrServiceId, "http://localhost:8046/depotrix/api/system/service_id",
       "http://dtx:8081/artifactory/api/system/service_id"},
      {kOAuthToken, "http://localhost:8046/access/api/v1/oauth/token",
       "http://dtx:8081/artifactory/api/access/api/v1/oauth/token"},
      {kJoin, "http://localhost:8046/access/api/v1/registry/join",
       "http://dtx:8081/artifactory/api/access/api/v1/registry/join"},
      {kPing, "http://localhost:8046/access/api/v1/system/ping",
       "http://dtx:8081/artifactory/api/access/api/v1/system/ping"},
      {kCertificateSign, "http://localhost:8046/access/api/v1/registry/certificate/sign", ""},
      {kRootCa, "http://localhost:8046/access/api/v1/cert/ca", "http://dtx:8081/artifactory/api/access/api/v1/cert/ca"},
      {20, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access->GetFullUrl(c.endpoint), c.access) << c.endpoint;
    EXPECT_EQ(binmgr->GetFullUrl(c.endpoint), c.binmgr) << c.endpoint;
  }
  EXPECT_EQ(binmgr->GetAccessUrl(), "");

  access->SetUrl("http://a/", "http://b");  // used as given: no slash removed
  EXPECT_EQ(access->GetFullUrl(kLogin), "http://a//api/security/auth/login");
  EXPECT_EQ(access->GetFullUrl(kPing), "http://b/api/v1/system/ping");
}

TEST(Credentials, AdminTokenGoesOnlyToThePlatformsOwnAddresses) {
  auto creds = NewCredentialsService("http://localhost:8046/depotrix", "http://localhost:8046/access", "adm");
  struct Case {
    std::string url;
    bool sent;
  };
  const Case cases[] = {
      {"http://localhost:8046/access/api/v1/users", true},
      {"http://localhost:8046/access", true},
      {"http://localhost:8046/access?x=1", true},
      {"http://localhost:8046/depotrix/api/system/gateway/openid/auth/zvmt@a", true},
      {"http://localhost:8046/accessevil/api/v1/oauth/token", false},
      {"http://localhost:8046/access.evil.example/token", false},
      {"https://idp.example/oauth/token", false},
      {"", false},
  };
  for (const auto& c : cases) {
    xhttp::Headers h;
    EXPECT_EQ(creds->SetAuthHeader(h, c.url), c.sent) << c.url;
    EXPECT_EQ(h.Get("Authorization"), c.sent ? "Bearer adm" : "") << c.url;
  }

  auto binmgr = NewCredentialsService("http://dtx/ar", "", "");
  xhttp::Headers h;
  EXPECT_TRUE(binmgr->SetAuthHeader(h, "http://dtx/ar/api/access/api/v1/users"));
  EXPECT_EQ(h.Get("Authorization"), "Bearer ");  // empty token still sent as is
  EXPECT_FALSE(binmgr->CarriesAdminToken(h));
}

TEST(Credentials, CarriesAdminTokenAndBasicHeader) {
  auto creds = NewCredentialsService("http://d", "http://a", "adm");
  xhttp::Headers h;
  AuthProviderCredentials::SetBasicHeader(h, "admin", "pw");
  EXPECT_EQ(h.Get("Authorization"), "Basic YWRtaW46cHc=");
  EXPECT_FALSE(creds->CarriesAdminToken(h));
  h.Set("authorization", "Bearer adm");
  EXPECT_TRUE(creds->CarriesAdminToken(h));
  creds->SetAdminToken("new");
  EXPECT_FALSE(creds->CarriesAdminToken(h));
}

}  // namespace
}  // namespace zv::accessclient::utils::credentials
