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

}  // namespace
}  // namespace zv::commons::utils::stringutil
