#include "commons/utils/stringutil/secrets.h"

#include <gtest/gtest.h>

namespace zv::commons::utils::stringutil {
namespace {

TEST(SecretKeyTest, LastPartDecides) {
  struct Case {
    const char* key;
    bool secret;
  };
  const Case cases[] = {
      {"shared.security.masterKey", true}, {"shared.security.joinKey", true}, {"a.apiToken", true},
      {"a.PASSWORD", true},                {"x.monkey", true},                {"clientSecret", true},
      {"shared.security.masterKeyFile", false}, {"password.file", false},     {"username", false},
      {"", false},                          {"tokens", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretKey(c.key), c.secret) << c.key;
}

TEST(MaskUrlCredentialsTest, MasksTheSecretPartOfEveryUrl) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"postgres://zv:pw@db:5432/x?sslmode=disable", "postgres://zv:*****@db:5432/x?sslmode=disable"},
      {"https://ghp_token@github.example/org", "https://*****@github.example/org"},
      {"http://user:p%40ss@host", "http://user:*****@host"},
      {"http://user:a@b@host/p", "http://user:*****@host/p"},
      {"a=http://u:p@h1,b=https://u2:p2@h2/x", "a=http://u:*****@h1,b=https://u2:*****@h2/x"},
      {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
      {"https://host:8443/x", "https://host:8443/x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"://x:y@z", "://x:y@z"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlCredentials(c.in), c.want) << c.in;
}

TEST(MaskPasswordValuesTest, MasksEveryPasswordSettingWhereverItStands) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Key/value strings (PostgreSQL's own form, behind "go:" or not).
      {"go:host=db1 user=md password=s3cret dbname=meta", "go:host=db1 user=md password=***** dbname=meta"},
      {"host=db1 password=s3cret", "host=db1 password=*****"},
      {"password=s3cret host=db1", "password=***** host=db1"},
      {"user='md' password='p w' dbname=meta", "user='md' password='*****' dbname=meta"},
      {"password = 'it\\'s' host=db1", "password = '*****' host=db1"},
      {"PASSWORD=abc PWD=def passwd=ghi", "PASSWORD=***** PWD=***** passwd=*****"},
      {"sslpassword=k1 password=k2", "sslpassword=***** password=*****"},
      // libpq reads the value after the blanks.
      {"password= host=db1", "password= *****"},
      {"password=", "password="},
      {"password='unterminated host=db1", "password=*****"},
      // URLs and JDBC strings.
      {"jdbc:postgresql://db1/meta?user=md&password=pw&ssl=true", "jdbc:postgresql://db1/meta?user=md&password=*****&ssl=true"},
      {"jdbc:sqlserver://db1;databaseName=meta;Password=pw;user=sa", "jdbc:sqlserver://db1;databaseName=meta;Password=*****;user=sa"},
      {"Driver=x;Pwd={a;b}}c};Uid=sa", "Driver=x;Pwd={*****};Uid=sa"},
      {"file:md.db?_auth_user=a&_auth_pass=x&password=pw", "file:md.db?_auth_user=a&_auth_pass=x&password=*****"},
      // Nothing to hide.
      {"host=db1 user=md", "host=db1 user=md"},
      {"passwords are secret", "passwords are secret"},
      {"a=b=c", "a=b=c"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPasswordValues(c.in), c.want) << c.in;
  EXPECT_EQ(MaskPasswordValues("password=pw", "xxxxx"), "password=xxxxx");
}

}  // namespace
}  // namespace zv::commons::utils::stringutil
