#include "router/utils/home/home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commons/utils/panicutil/panicutil.h"
#include "platform/testing/temp_dir.h"

namespace zv::router::utils::home {
namespace {

namespace fs = std::filesystem;

class HomeTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZV_PRODUCT_HOME", (dir_ + "//").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZV_PRODUCT_HOME");
  }
  platform::testing::TempDir tmp_{"router-home"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(HomeTest, CreatesLayout) {
  auto home = TryCreate();
  ASSERT_TRUE(home);
  const AppHome& h = **home;
  const std::string data = dir_ + "/var/data/router";
  struct Case {
    std::string got, want;
    bool created;
  };
  const Case cases[] = {
      {h.ServiceIdFile(), data + "/node-info/service.id", false},
      {h.ServerKeyFile(), data + "/keys/server.key", false},
      {h.ServerCertFile(), data + "/keys/server.crt", false},
      {h.RootCertFile(), data + "/keys/trusted/access-root-ca.crt", false},
      {h.LocalServicesDir(), data + "/local/services", true},
      {h.ServerRoutesDir(), data + "/gantry/routes/server", true},
      {h.LocalRoutesDir(), data + "/gantry/routes/local", true},
      {h.ExternalRoutesDir(), data + "/gantry/routes/external", true},
      {h.TmpDir(), dir_ + "/var/work/router/tmp", true},
      {h.GantryConfigFile(), dir_ + "/var/etc/router/gantry.toml", false},
      {h.CustomTrustedCertsDir(), dir_ + "/var/etc/security/keys/trusted", true},
      {h.SystemConfigFile(), dir_ + "/var/etc/system.yaml", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    if (c.created) {
      EXPECT_TRUE(fs::is_directory(c.got)) << c.got;
    }
  }
}

TEST_F(HomeTest, TrustedCertFilesOwnFirstThenCustom) {
  auto home = *TryCreate();
  std::ofstream(home->TrustedCertsDir() + "/access-root-ca.crt") << "x";
  std::ofstream(home->TrustedCertsDir() + "/b.pem") << "x";
  std::ofstream(home->TrustedCertsDir() + "/upper.CRT") << "x";
  fs::create_directory(home->TrustedCertsDir() + "/old.crt");
  std::ofstream(home->CustomTrustedCertsDir() + "/a.crt") << "x";
  auto files = home->AllTrustedCertFiles();
  ASSERT_TRUE(files);
  EXPECT_THAT(*files, testing::ElementsAre(home->TrustedCertsDir() + "/access-root-ca.crt",
                                           home->CustomTrustedCertsDir() + "/a.crt"));
  fs::remove_all(home->CustomTrustedCertsDir());
  EXPECT_FALSE(home->AllTrustedCertFiles());
}

TEST_F(HomeTest, Failures) {
  ::setenv("ZV_PRODUCT_HOME", (dir_ + "/absent").c_str(), 1);
  auto missing = TryCreate();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<zv::Error>(missing.error()));

  // A file where a router folder belongs.
  ::setenv("ZV_PRODUCT_HOME", dir_.c_str(), 1);
  fs::create_directories(dir_ + "/var/data/router/keys");
  std::ofstream(dir_ + "/var/data/router/keys/trusted") << "x";
  fs::create_directories(dir_ + "/var/data/router/gantry");
  std::ofstream(dir_ + "/var/data/router/gantry/routes") << "x";
  // The failure unwinds to main, which ends the program with 2.
  EXPECT_EXIT(std::exit(commons::utils::panicutil::ExitStatusOf([] { (void)Create(zv::Context::Background()); })),
              testing::ExitedWithCode(2),
              "failed to ensure directory '" + dir_ + "/var/data/router/gantry/routes/server' exists: ");
}

}  // namespace
}  // namespace zv::router::utils::home
