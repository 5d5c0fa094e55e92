#include "accessclient/parsing/scope.h"

#include <gtest/gtest.h>

namespace zv::accessclient::parsing {
namespace {

struct Case {
  std::string name;
  std::string scope;
  std::vector<std::string> groups;
  bool user;
  bool admin;
  std::string error;  // empty: none
};

void Check(const Case& c) {
  auto [scope, err] = ParseScope(c.scope);
  EXPECT_EQ(scope.Groups, c.groups) << c.name;
  EXPECT_EQ(scope.User, c.user) << c.name;
  EXPECT_EQ(scope.Admin, c.admin) << c.name;
  if (c.error.empty()) {
    EXPECT_FALSE(err.has_value()) << c.name << ": " << err->Text();
  } else {
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Text(), c.error) << c.name;
  }
}

TEST(ParseScopeTest, WellFormedScopes) {
  const Case cases[] = {
      {"empty", "", {}, false, false, ""},
      {"blank", "  \t ", {}, false, false, ""},
      {"user", "applied-permissions/user", {}, true, false, ""},
      {"admin and user", "applied-permissions/admin applied-permissions/user", {}, true, true, ""},
      {"groups", "applied-permissions/groups:readers,writers", {"readers", "writers"}, false, false, ""},
      {"groups then a word", "applied-permissions/groups:readers,writers applied-permissions/admin",
       {"readers", "writers"}, false, true, ""},
      {"quoted names keep blanks", "applied-permissions/groups:\"team a, team b\"", {"team a", "team b"}, false,
       false, ""},
      {"quoted then a word", "applied-permissions/groups:\"x y\" applied-permissions/user", {"x y"}, true, false, ""},
      {"duplicates in one list", "applied-permissions/groups:a,a,b", {"a", "b"}, false, false, ""},
      {"duplicates across lists", "applied-permissions/groups:a applied-permissions/groups:a", {"a", "a"}, false,
       false, ""},
      {"single group", "applied-permissions/groups:x", {"x"}, false, false, ""},
      {"wildcard alone", "applied-permissions/groups:*", {"*"}, false, false, ""},
      {"wildcard twice", "applied-permissions/groups:*,*", {"*"}, false, false, ""},
      {"empty names skipped", "applied-permissions/groups:\" a ,, b ,\"", {"a", "b"}, false, false, ""},
      {"a blank ends the list", "applied-permissions/groups:a, b", {"a"}, false, false, ""},
      {"empty clause", "applied-permissions/groups:", {}, false, false, ""},
      {"prefix only", "applied-permissions/userx", {}, true, false, ""},
      {"unknown words", "openid profile applied-permissions/admin email", {}, false, true, ""},
      {"unknown last word", "applied-permissions/user something", {}, true, false, ""},
  };
  for (const auto& c : cases) Check(c);
}

TEST(ParseScopeTest, MalformedScopesKeepWhatWasFound) {
  const Case cases[] = {
      {"wildcard with names", "applied-permissions/groups:*,readers", {"*", "readers"}, false, false,
       "invalid permission groups: '*,readers'"},
      {"unclosed quote", "applied-permissions/groups:\"team a, team b", {}, false, false,
       "missing closing \" in: 'team a, team b'"},
      {"wildcard quoted", "applied-permissions/groups:\"*, x\"", {"*", "x"}, false, false,
       "invalid permission groups: '*, x'"},
  };
  for (const auto& c : cases) Check(c);
}

// Failures are never swallowed, and nothing found after the first one
// reaches the caller: a malformed entry in the middle must not let later
// groups or flags through.
TEST(ParseScopeTest, ParsingStopsAtTheFirstMalformedEntry) {
  const Case cases[] = {
      {"after user", "applied-permissions/user applied-permissions/groups:x applied-permissions/groups:\"b", {"x"},
       true, false, "missing closing \" in: 'b'"},
      {"after admin", "applied-permissions/admin applied-permissions/groups:*,x", {"*", "x"}, false, true,
       "invalid permission groups: '*,x'"},
      {"after an unknown word", "openid applied-permissions/groups:*,y", {"*", "y"}, false, false,
       "invalid permission groups: '*,y'"},
      {"malformed middle entry", "applied-permissions/groups:a applied-permissions/groups:*,b applied-permissions/groups:c",
       {"a", "*", "b"}, false, false, "invalid permission groups: '*,b'"},
      {"no flag after a failure",
       "applied-permissions/groups:*,a applied-permissions/user applied-permissions/admin applied-permissions/groups:b",
       {"*", "a"}, false, false, "invalid permission groups: '*,a'"},
      {"quoted failure stops the rest", "applied-permissions/groups:\"*,b\" applied-permissions/admin", {"*", "b"},
       false, false, "invalid permission groups: '*,b'"},
      {"only the first of two failures", "applied-permissions/groups:*,a applied-permissions/groups:\"c",
       {"*", "a"}, false, false, "invalid permission groups: '*,a'"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(ParseScopeTest, LongClaimsDoNotExhaustTheStack) {
  std::string claim;
  for (int i = 0; i < 200000; ++i) claim += "applied-permissions/groups:g ";
  claim += "applied-permissions/admin";
  auto [scope, err] = ParseScope(claim);
  EXPECT_FALSE(err.has_value());
  EXPECT_TRUE(scope.Admin);
  EXPECT_EQ(scope.Groups.size(), 200000u);
}

}  // namespace
}  // namespace zv::accessclient::parsing
