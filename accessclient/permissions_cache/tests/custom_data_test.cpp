#include "accessclient/permissions_cache/custom_data/custom_data.h"

#include <gtest/gtest.h>

namespace zv::accessclient::permissions_cache::custom_data {
namespace {

TEST(CustomDataTest, RepoTypesAndAdminFlag) {
  EXPECT_EQ(ParseRepoType("local"), std::make_pair(DepotrixRepoType::LOCAL, true));
  EXPECT_EQ(ParseRepoType("Remote"), std::make_pair(DepotrixRepoType::REMOTE, true));
  EXPECT_EQ(ParseRepoType("virtual"), std::make_pair(DepotrixRepoType::UNSET, false));
  EXPECT_EQ(AsString(static_cast<DepotrixRepoType>(7)), "");
  for (const char* v : {"True", "1", "yes", ""}) EXPECT_FALSE(HasAdminCustomData({{"depotrix_admin", v}})) << v;
  EXPECT_TRUE(HasAdminCustomData({{"depotrix_admin", "true"}}));
}

TEST(CustomDataTest, PatternListsSplitAtEveryComma) {
  struct Case {
    const char* text;
    bool usable;
    std::vector<std::string> include, exclude, keys;
  };
  const Case cases[] = {
      {R"({"includePattern":"a/**, b/**","excludePattern":"","repoKeys":["x"]})", true, {"a/**", " b/**"}, {""}, {"x"}},
      {R"({"INCLUDEPATTERN":"a,,b","other":1})", true, {"a", "", "b"}, {""}, {}},
      {R"({"repoKeys":"x"})", false, {}, {}, {}},
      {"", false, {}, {}, {}},
      {"not json", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = ParsePermissionCustomData(zv::Context::Background(), nullptr, c.text);
    ASSERT_EQ(got.has_value(), c.usable) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->IncludePattern, c.include) << c.text;
    EXPECT_EQ(got->ExcludePattern, c.exclude) << c.text;
    EXPECT_EQ(got->RepoKeys, c.keys) << c.text;
  }
}

}  // namespace
}  // namespace zv::accessclient::permissions_cache::custom_data
