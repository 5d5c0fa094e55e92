#include "p2p/client/handler/proxy/docker.h"

#include <gtest/gtest.h>

namespace zv::p2p::client::handler::proxy {
namespace {

TEST(ReplaceAll, ExpandsGroupReferences) {
  struct Case {
    std::string from, to, text, want;
  };
  const Case cases[] = {
      {"(a)(b)", "$2$1", "xaby", "xbay"},
      {"(?P<repo>[a-z]+)-x", "${repo}_y", "abc-x", "abc_y"},
      {"(?P<repo>[a-z]+)-x", "$repo_y", "abc-x", ""},  // the name runs on: no such group
      {"(a)", "$$1", "a", "$1"},
      {"(a)", "${1}0", "a", "a0"},
      {"(a)", "$10", "a", ""},  // group 10 does not exist
      {"a", "$", "a", "$"},
      {"/v2/", "/depotrix/api/docker/docker-remote/v2/", "https://h/v2/img/blobs/sha256:1",
       "https://h/depotrix/api/docker/docker-remote/v2/img/blobs/sha256:1"},
      {"o", "0", "foo boo", "f00 b00"},
      {"x*", "-", "abc", "-a-b-c-"},
  };
  for (const auto& c : cases) {
    auto rules = CompileRules({{c.from, c.to}});
    ASSERT_TRUE(rules) << c.from;
    EXPECT_EQ(ReplaceAll(*(*rules)[0].regExp, c.text, c.to), c.want) << c.from << " -> " << c.to << " on " << c.text;
  }
}

TEST(Translate, OnlyTheFirstMatchingRuleApplies) {
  auto rules = CompileRules({{"nomatch", "x"}, {"/v2/", "/first/"}, {"/v2/", "/second/"}});
  ASSERT_TRUE(rules);
  EXPECT_EQ(Translate(*rules, "https://h/v2/a"), "https://h/first/a");
  EXPECT_EQ(Translate(*rules, "https://h/token/x?scope=a"), "https://h/token/x?scope=a");
  EXPECT_FALSE(CompileRules({{"(", "x"}}));
}

TEST(ExtractBlobNameAndRepoKey, ReadsThePath) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/v2/docker-local/alpine/blobs/sha256:0a1b", "sha256__0a1b", "docker-local"},
      {"/depotrix/api/docker/docker-remote/v2/alpine/blobs/sha256:ff", "sha256__ff", "docker-remote"},
      {"/other/v2/x/blobs/sha256:ab", "sha256__ab", ""},
  };
  for (const auto& [path, name, key] : cases) {
    const auto [got_name, got_key] = ExtractBlobNameAndRepoKey(path);
    EXPECT_EQ(got_name, name) << path;
    EXPECT_EQ(got_key, key) << path;
  }
  EXPECT_TRUE(IsBlobPath("/v2/docker-local/alpine/blobs/sha256:0a1b"));
  EXPECT_FALSE(IsBlobPath("/v2/docker-local/alpine/manifests/latest"));
}

}  // namespace
}  // namespace zv::p2p::client::handler::proxy
