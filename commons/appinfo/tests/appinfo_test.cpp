#include "commons/appinfo/appinfo.h"

#include <regex>

#include <gtest/gtest.h>

namespace zv::commons::appinfo {
namespace {

TEST(AppVersionTest, Texts) {
  const struct {
    AppVersion version;
    const char* info;
    const char* string;
  } cases[] = {
      {AppVersion("1.2.3", "4567", "2020-01-02T03:04:05Z"), "1.2.3 (revision: 4567, build date: 2020-01-02T03:04:05Z)",
       "1.2.3"},
      {AppVersion("", "", ""), " (revision: , build date: )", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.version.InfoString(), c.info);
    EXPECT_EQ(c.version.String(), c.string);
    EXPECT_EQ(c.version.Name(), c.string);
  }
}

TEST(AppVersionTest, TheBuildIsStamped) {
  const AppVersion v = Version();
  EXPECT_TRUE(std::regex_match(v.Name(), std::regex(R"(\d+(\.\d+)+.*)"))) << v.Name();
  EXPECT_FALSE(v.Revision().empty());
  EXPECT_TRUE(std::regex_match(v.BuildDate(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << v.BuildDate();
}

}  // namespace
}  // namespace zv::commons::appinfo
