#include "metadata/base/home.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commons/sysconfig/testing/product_home.h"

namespace zv::metadata::base {
namespace {

using commons::sysconfig::testing::ScopedEnv;
using commons::sysconfig::testing::TempProductHome;

TEST(HomeDirBearerTest, Paths) {
  TempProductHome home;
  auto bearer = NewHomeDirBearer("");
  ASSERT_TRUE(bearer.has_value()) << bearer.error().Text();
  const std::string h = std::filesystem::canonical(home.Dir()).string();
  const std::string var = home.Dir() + "/var";
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"AccessTokenFilePath", (*bearer)->AccessTokenFilePath(), h + "/var/etc/metadata/access_token"},
      {"ArchivedLogDir", (*bearer)->ArchivedLogDir(), h + "/var/log/archived"},
      {"DataDirectory", (*bearer)->DataDirectory(), h + "/var/data/metadata"},
      {"DefaultMasterKeyPath", (*bearer)->DefaultMasterKeyPath(), h + "/var/etc/security/master.key"},
      {"EtcDirectory", (*bearer)->EtcDirectory(), h + "/var/etc/metadata"},
      {"HomeVarDirectory", (*bearer)->HomeVarDirectory(), var},
      {"LogDirectory", (*bearer)->LogDirectory(), h + "/var/log"},
      {"SecurityDirectory", (*bearer)->SecurityDirectory(), h + "/var/etc/security"},
      {"ServerIdFilePath", (*bearer)->ServerIdFilePath(), h + "/var/etc/metadata/serverid"},
      {"SystemConfigFilePath", (*bearer)->SystemConfigFilePath(), h + "/var/etc/system.yaml"},
      {"TmpDirectory", (*bearer)->TmpDirectory(), h + "/var/work/metadata/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // The service's folders exist; the tmp folder is not made.
  EXPECT_TRUE(std::filesystem::is_directory((*bearer)->DataDirectory()));
  EXPECT_TRUE(std::filesystem::is_directory((*bearer)->EtcDirectory()));
  EXPECT_FALSE(std::filesystem::exists((*bearer)->TmpDirectory()));
}

TEST(HomeDirBearerTest, GivenPathBecomesTheProductHome) {
  TempProductHome home;
  TempProductHome other;
  ScopedEnv env;
  env.Set("ZV_PRODUCT_HOME", home.Dir());
  auto bearer = NewHomeDirBearer(other.Dir());
  ASSERT_TRUE(bearer.has_value()) << bearer.error().Text();
  EXPECT_EQ((*bearer)->HomeVarDirectory(), other.Dir() + "/var");
  EXPECT_EQ(std::getenv("ZV_PRODUCT_HOME"), other.Dir());
}

TEST(HomeDirBearerTest, MissingHomeStopsTheStart) {
  ScopedEnv env;
  for (const char* value : {static_cast<const char*>(nullptr), "/nonexistent/zv-home"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    if (value == nullptr) {
      env.Unset("ZV_PRODUCT_HOME");
    } else {
      env.Set("ZV_PRODUCT_HOME", value);
    }
    auto bearer = NewHomeDirBearer("");
    ASSERT_FALSE(bearer.has_value());
    EXPECT_EQ(bearer.error().Text().rfind("Could not determine home directory, cannot continue : ", 0), 0u)
        << bearer.error().Text();
  }
}

}  // namespace
}  // namespace zv::metadata::base
