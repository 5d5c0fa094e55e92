#include <gtest/gtest.h>

#include "accessclient/models/models.h"

namespace zv::accessclient::models {
namespace {

// The zero value of each record shows which keys are always written.
TEST(ModelsJsonTest, ZeroValuesWriteOnlyTheKeysWithoutOmit) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {"TokenRequest", Marshal(TokenRequest{}), R"({"grant_type":"","refreshable":false})"},
      {"TokenResponse", Marshal(TokenResponse{}), R"({"access_token":"","expires_in":0,"scope":null,"token_type":""})"},
      {"AdminTokenRequest", Marshal(AdminTokenRequest{}), R"({"service_id":""})"},
      {"AdminTokenResponse", Marshal(AdminTokenResponse{}), R"({"tokenValue":"","token_type":""})"},
      {"RevokeResponse", Marshal(RevokeResponse{}), R"({"code":"","message":"","detail":""})"},
      {"TokenAuthRequest", Marshal(TokenAuthRequest{}), R"({"token":""})"},
      {"JoinResponse", Marshal(JoinResponse{}), R"({"token":""})"},
      {"SharedConfig", Marshal(SharedConfig{}), R"({"token_minimum_revocable_expiry":0})"},
      {"AccessErrors", Marshal(AccessErrors{}), R"({"status_code":0,"errors":[]})"},
      {"ErrorMsg", Marshal(ErrorMsg{}), R"({})"},
      {"BasicRequest", Marshal(BasicRequest{}), R"({"username":"","password":""})"},
      {"UserResponse", Marshal(UserResponse{}), R"({})"},
      {"AllUserResponse", Marshal(AllUserResponse{}), R"({"users":[]})"},
      {"Group", Marshal(Group{}), R"({})"},
      {"AllGroups", Marshal(AllGroups{}), R"({"groups":[]})"},
      {"UserNamesGroupNamesRequest", Marshal(UserNamesGroupNamesRequest{}), R"({})"},
      {"AccessImportUsers", Marshal(AccessImportUsers{}), R"({})"},
      {"ImportResponse", Marshal(ImportResponse{}), R"({})"},
      {"PermissionsRequest", Marshal(PermissionsRequest{}), R"({"custom_data":""})"},
      {"PermissionsResponse", Marshal(PermissionsResponse{}), R"({"resource_type":""})"},
      {"AllPermissionsResponse", Marshal(AllPermissionsResponse{}), R"({})"},
      {"AccessSsoInfoResponse", Marshal(AccessSsoInfoResponse{}), R"({})"},
      {"AccessSsoExchangeResponse", Marshal(AccessSsoExchangeResponse{}), R"({})"},
      {"SignCertificateRequest", Marshal(SignCertificateRequest{}), R"({"public_key":"","subject_ip_or_dns":""})"},
      {"SignCertificateResponse", Marshal(SignCertificateResponse{}), R"({"signed_certificate":""})"},
      {"ConnectionInfo", Marshal(ConnectionInfo{}), R"({"grpc_info":""})"},
      {"ProxyConfig", Marshal(ProxyConfig{}), R"({"enable":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.want) << c.name;
}

TEST(ModelsJsonTest, FilledRecordsUseTheirOwnKeySpellings) {
  TokenRequest req{.GrantType = "client_credentials",
                   .UserName = "admin",
                   .Scope = TokenValues{"applied-permissions/user", "openid"},
                   .RefreshToken = "r",
                   .Refreshable = true,
                   .ExpiresIn = 60,
                   .Payload = "{}",
                   .Audience = TokenValues{}};
  // An empty audience is still written, as the empty string, because it is present.
  EXPECT_EQ(Marshal(req),
            R"({"grant_type":"client_credentials","username":"admin","scope":"applied-permissions/user openid",)"
            R"("refresh_token":"r","refreshable":true,"expires_in":60,"payload":"{}","audience":""})");

  UserRequestImportUsers imp{.Username = "u", .AllowedIps = "10.0.0.1", .PasswordLastModified = 5,
                             .CustomData = {{"k", CustomDataValue{"v", true}}}, .Groups = {"g"}};
  EXPECT_EQ(Marshal(imp),
            R"({"username":"u","allowed_ips":"10.0.0.1","passwordLastModified":5,)"
            R"("customData":{"k":{"value":"v","sensitive":true}},"groups":["g"]})");

  UserResponse user{.UserName = "u", .AllowedIps = {"10.0.0.1"}, .PasswordExpired = true,
                    .PasswordLastModified = 5, .CustomData = {{"b", "2"}, {"a", "1"}},
                    .Groups = {Group{.GroupName = "readers", .AutoJoin = true}}};
  EXPECT_EQ(Marshal(user),
            R"({"username":"u","allowed_ips":["10.0.0.1"],"password_expired":true,"password_last_modified":5,)"
            R"("custom_data":{"a":"1","b":"2"},"groups":[{"group_name":"readers","auto_join":true}]})");

  PermissionsRequest perm{.Name = "p", .Actions = Actions{.Users = {{"bob", {"read", "write"}}}}, .Include = {"**"}};
  EXPECT_EQ(Marshal(perm), R"({"name":"p","custom_data":"","actions":{"users":{"bob":["read","write"]}},"include":["**"]})");

  ProxyConfig proxy{.Enable = true, .Host = "proxy", .Port = 3128, .Password = "pw"};
  EXPECT_EQ(Marshal(proxy), R"({"enable":true,"host":"proxy","port":3128,"password":"pw"})");
  auto wide = Unmarshal<ProxyConfig>(R"({"port":4294967296})");
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().Text(),
            "json: cannot unmarshal number 4294967296 into Go struct field ProxyConfig.port of type int");
}

TEST(ModelsJsonTest, TokenValuesSplitAtEverySingleBlank) {
  struct Case {
    std::string json;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {R"({"scope":"a b"})", {"a", "b"}},
      {R"({"scope":"a  b"})", {"a", "", "b"}},
      {R"({"scope":""})", {""}},
      {R"({"scope":" a"})", {"", "a"}},
      {R"({"scope":"a\tb"})", {"a\tb"}},
  };
  for (const auto& c : cases) {
    auto got = Unmarshal<TokenResponse>(c.json);
    ASSERT_TRUE(got.has_value()) << c.json;
    ASSERT_TRUE(got->Scope.has_value()) << c.json;
    EXPECT_EQ(std::vector<std::string>(*got->Scope), c.values) << c.json;
    EXPECT_EQ(Marshal(*got).find(c.json.substr(1, c.json.size() - 2)) != std::string::npos, true) << c.json;
  }

  for (const std::string json : {R"({"scope":null})", R"({})"}) {
    auto got = Unmarshal<TokenResponse>(json);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->Scope.has_value()) << json;
  }
  auto bad = Unmarshal<TokenResponse>(R"({"scope":["a","b"]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "json: cannot unmarshal array into Go struct field TokenResponse.scope of type models.TokenValues");

  TokenValues plain;
  plain.UnmarshalString("x y");
  EXPECT_EQ(plain.GetScopesString(), "x y");
  EXPECT_EQ(plain.size(), 2u);
}

TEST(ModelsJsonTest, KeysMatchExactlyOrInAnotherCase) {
  struct Case {
    std::string json;
    std::string token_value;
    std::string token_type;
  };
  const Case cases[] = {
      {R"({"tokenValue":"t","token_type":"bearer"})", "t", "bearer"},
      {R"({"TOKENVALUE":"t","Token_Type":"bearer"})", "t", "bearer"},
      {R"({"token_value":"t"})", "", ""},  // not the same key in another case: ignored
      {R"({"tokenvalue":"fold","tokenValue":"exact"})", "exact", ""},
      {R"({"tokenValue":"exact","tokenvalue":"fold"})", "fold", ""},  // document order: the last one wins
      {R"({"other":1,"tokenValue":"t","nested":{"x":[1,2]}})", "t", ""},
  };
  for (const auto& c : cases) {
    auto got = Unmarshal<AdminTokenResponse>(c.json);
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().Text();
    EXPECT_EQ(got->TokenValue, c.token_value) << c.json;
    EXPECT_EQ(got->TokenType, c.token_type) << c.json;
  }
}

TEST(ModelsJsonTest, NullLeavesScalarsAndEmptiesCollections) {
  UserResponse user{.UserName = "kept", .AllowedIps = {"x"}, .CustomData = {{"a", "b"}}};
  ASSERT_TRUE(UnmarshalInto(R"({"username":null,"allowed_ips":null,"custom_data":null})", user).has_value());
  EXPECT_EQ(user.UserName, "kept");
  EXPECT_TRUE(user.AllowedIps.empty());
  EXPECT_TRUE(user.CustomData.empty());

  PermissionsResponse perm{.Actions = Actions{}};
  ASSERT_TRUE(UnmarshalInto(R"({"actions":null})", perm).has_value());
  EXPECT_FALSE(perm.Actions.has_value());
  ASSERT_TRUE(UnmarshalInto(R"({"actions":{"groups":{"g":["read"]}}})", perm).has_value());
  ASSERT_TRUE(perm.Actions.has_value());
  EXPECT_EQ(perm.Actions->Groups.at("g"), std::vector<std::string>{"read"});
}

TEST(ModelsJsonTest, WrongTypesFailWithTheFieldPathButTheRestIsRead) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"username":5})", "json: cannot unmarshal number into Go struct field UserResponse.username of type string"},
      {R"({"password_expired":"yes"})",
       "json: cannot unmarshal string into Go struct field UserResponse.password_expired of type bool"},
      {R"({"password_last_modified":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field UserResponse.password_last_modified of type int64"},
      {R"({"password_last_modified":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into Go struct field UserResponse.password_last_modified of type int64"},
      {R"({"allowed_ips":"10.0.0.1"})",
       "json: cannot unmarshal string into Go struct field UserResponse.allowed_ips of type []string"},
      {R"({"custom_data":{"k":1}})",
       "json: cannot unmarshal number into Go struct field UserResponse.custom_data of type string"},
      {R"({"groups":[{"auto_join":"x"}]})",
       "json: cannot unmarshal string into Go struct field Group.groups.auto_join of type bool"},
      {R"({"groups":{}})", "json: cannot unmarshal object into Go struct field UserResponse.groups of type []models.Group"},
      {R"([])", "json: cannot unmarshal array into Go value of type models.UserResponse"},
  };
  for (const auto& c : cases) {
    auto got = Unmarshal<UserResponse>(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().Text(), c.error) << c.json;
  }

  // The first mismatch is reported; later members are still read.
  UserResponse user;
  auto st = UnmarshalInto(R"({"email":5,"status":true,"username":"bob"})", user);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal number into Go struct field UserResponse.email of type string");
  EXPECT_EQ(user.UserName, "bob");
}

TEST(ModelsJsonTest, MalformedJsonFails) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"token":)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' at offset 0 of JSON input"},
      {R"({"token":1e400})", "invalid JSON input: number overflow parsing '1e400'"},
      {R"({"token":"a"} x)", "invalid character 'x' at offset 14 of JSON input"},
  };
  for (const auto& c : cases) {
    JoinResponse out{.Token = "kept"};
    auto st = UnmarshalInto(c.text, out);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().Text(), c.error) << c.text;
    EXPECT_EQ(out.Token, "kept");
  }
}

TEST(ModelsJsonTest, ListsRoundTrip) {
  AllPermissionsResponse all{.AllPermissions = {PermissionsResponse{.Name = "a", .ResourceType = "repo",
                                                                     .CustomData = R"({"x":1})"},
                                                 PermissionsResponse{.Name = "b", .Exclude = {"tmp/**"}}}};
  const std::string text = Marshal(all);
  EXPECT_EQ(text, R"({"permissions":[{"name":"a","resource_type":"repo","custom_data":"{\"x\":1}"},)"
                  R"({"name":"b","resource_type":"","exclude":["tmp/**"]}]})");
  auto back = Unmarshal<AllPermissionsResponse>(text);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->AllPermissions.size(), 2u);
  EXPECT_EQ(back->AllPermissions[0].CustomData, R"({"x":1})");
  EXPECT_EQ(back->AllPermissions[1].Exclude, std::vector<std::string>{"tmp/**"});

  auto users = Unmarshal<AllUserResponse>(R"({"users":[{"username":"a","groups":["g1","g2"]},{"username":"b"}]})");
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->Users.size(), 2u);
  EXPECT_EQ(users->Users[0].Groups, (std::vector<std::string>{"g1", "g2"}));
}

TEST(UserAuthTest, DecodesAnErrorOrAUser) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
    std::string user;
  };
  const Case cases[] = {
      {R"({"username":"bob","email":"b@x"})", "", "bob"},
      {R"({"error":"bad credentials","username":"bob"})", "bad credentials", ""},
      {R"({"error":""})", "Unexpected model", ""},
      {R"({})", "Unexpected model", ""},
      {R"({"error":5})", "json: cannot unmarshal number into Go struct field ErrorMsg.error of type string", ""},
      {R"({"username":"bob","status":1})",
       "json: cannot unmarshal number into Go struct field UserResponse.status of type string", "bob"},
      {R"({"username":7})", "Unexpected model", ""},
      {"not json", "invalid character 'o' at offset 1 of JSON input", ""},
  };
  for (const auto& c : cases) {
    UserAuth auth;
    auto st = auth.Decode(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.body << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_EQ(st.error().Text(), c.error) << c.body;
    }
    EXPECT_EQ(auth.User.UserName, c.user) << c.body;
  }
}

}  // namespace
}  // namespace zv::accessclient::models
