#include "commons/home/home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace zv::commons::home {
namespace {

namespace fs = std::filesystem;

// A fresh empty product home, with ZV_PRODUCT_HOME restored afterwards.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("ZV_PRODUCT_HOME")) saved_ = old;
    home_ = root_ + "/product";
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ::setenv("ZV_PRODUCT_HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    if (saved_) {
      ::setenv("ZV_PRODUCT_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("ZV_PRODUCT_HOME");
    }
  }

  // Every entry under `dir`, relative to it, with its modification time.
  static std::map<std::string, fs::file_time_type> Tree(const std::string& dir) {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      out[fs::relative(entry.path(), dir).string()] = entry.last_write_time();
    }
    return out;
  }

  static std::set<std::string> Names(const std::map<std::string, fs::file_time_type>& tree) {
    std::set<std::string> out;
    for (const auto& [name, time] : tree) out.insert(name);
    return out;
  }

  std::optional<std::string> saved_;
  zv::platform::testing::TempDir temp_dir_{"home-test"};
  const std::string root_ = temp_dir_.Path();
  std::string home_;
};

using Accessor = std::string (ZorvikServiceHome::*)() const;

TEST_F(HomeTest, LayoutOfTwoServicesSharingOneHome) {
  auto router = Create("router");
  auto metadata = Create("metadata");
  ASSERT_TRUE(router.has_value()) << router.error().Text();
  ASSERT_TRUE(metadata.has_value()) << metadata.error().Text();

  // Path under the home for the router and for the metadata service.
  struct Case {
    const char* name;
    Accessor accessor;
    const char* router_path;
    const char* metadata_path;
  };
  const Case cases[] = {
      {"ProductHomeDir", &ZorvikServiceHome::ProductHomeDir, "", ""},
      {"ProductVarDir", &ZorvikServiceHome::ProductVarDir, "/var", "/var"},
      {"EtcDir", &ZorvikServiceHome::EtcDir, "/var/etc/router", "/var/etc/metadata"},
      {"SecurityDir", &ZorvikServiceHome::SecurityDir, "/var/etc/security", "/var/etc/security"},
      {"CustomKeysDir", &ZorvikServiceHome::CustomKeysDir, "/var/etc/security/keys", "/var/etc/security/keys"},
      {"CustomTrustedCertsDir", &ZorvikServiceHome::CustomTrustedCertsDir, "/var/etc/security/keys/trusted",
       "/var/etc/security/keys/trusted"},
      {"SystemConfigFile", &ZorvikServiceHome::SystemConfigFile, "/var/etc/system.yaml", "/var/etc/system.yaml"},
      {"DataDir", &ZorvikServiceHome::DataDir, "/var/data/router", "/var/data/metadata"},
      {"WorkDir", &ZorvikServiceHome::WorkDir, "/var/work/router", "/var/work/metadata"},
      {"BackupDir", &ZorvikServiceHome::BackupDir, "/var/backup/router", "/var/backup/metadata"},
      {"BootstrapDir", &ZorvikServiceHome::BootstrapDir, "/var/bootstrap/router", "/var/bootstrap/metadata"},
      {"LogDir", &ZorvikServiceHome::LogDir, "/var/log", "/var/log"},
      {"ArchivedLogDir", &ZorvikServiceHome::ArchivedLogDir, "/var/log/archived", "/var/log/archived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(((**router).*c.accessor)(), home_ + c.router_path);
    EXPECT_EQ(((**metadata).*c.accessor)(), home_ + c.metadata_path);
  }
}

TEST_F(HomeTest, CreatesExactlyTheServiceDirectoriesAndASecondCreationChangesNothing) {
  const mode_t old_mask = ::umask(022);
  auto first = Create("router");
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().Text();

  const auto tree = Tree(home_);
  const std::set<std::string> expected = {
      "var",          "var/etc",         "var/etc/router",   "var/etc/security", "var/etc/security/keys",
      "var/etc/security/keys/trusted",   "var/data",         "var/data/router",  "var/work",
      "var/work/router", "var/backup",   "var/backup/router", "var/bootstrap",   "var/bootstrap/router",
      "var/log",      "var/log/archived",
  };
  EXPECT_EQ(Names(tree), expected);
  for (const auto& name : expected) {
    struct stat st {};
    ASSERT_EQ(::stat((home_ + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }

  auto second = Create("router");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(Tree(home_), tree);
}

TEST_F(HomeTest, ProductHomeIsCleanedLexically) {
  const struct {
    std::string given;
    std::string clean;
  } cases[] = {
      {home_ + "//", home_},
      {home_ + "/", home_},
      {home_ + "/./", home_},
      {home_ + "/var/..", home_},
      {"/" + home_, home_},
      {root_ + "//product/.", home_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ::setenv("ZV_PRODUCT_HOME", c.given.c_str(), 1);
    auto home = Create("router");
    ASSERT_TRUE(home.has_value()) << home.error().Text();
    EXPECT_EQ((*home)->ProductHomeDir(), c.clean);
    EXPECT_EQ((*home)->SystemConfigFile(), c.clean + "/var/etc/system.yaml");
    auto var = ResolveProductVarDir();
    ASSERT_TRUE(var.has_value()) << var.error().Text();
    EXPECT_EQ(*var, c.clean + "/var");
  }
}

TEST_F(HomeTest, SymlinkedHomeKeepsTheLinkPath) {
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(home_.c_str(), link.c_str()), 0);
  ::setenv("ZV_PRODUCT_HOME", link.c_str(), 1);

  auto home = Create("event");
  ASSERT_TRUE(home.has_value()) << home.error().Text();
  EXPECT_EQ((*home)->ProductHomeDir(), link);
  EXPECT_EQ((*home)->DataDir(), link + "/var/data/event");
  EXPECT_TRUE(fs::is_directory(home_ + "/var/data/event"));
}

TEST_F(HomeTest, UnusableProductHomeFailsAndCreatesNothing) {
  const std::string file = root_ + "/plain-file";
  std::ofstream(file) << "x";
  const std::string missing = root_ + "/missing";

  struct Case {
    const char* name;
    std::optional<std::string> env;  // nullopt: unset
    std::string text;
    std::optional<ErrorKind> kind;
  };
  const Case cases[] = {
      {"unset", std::nullopt,
       "could not resolve Zorvik product home directory, environment variable not set: ZV_PRODUCT_HOME",
       std::nullopt},
      {"empty", "", "could not resolve Zorvik product home directory, environment variable not set: ZV_PRODUCT_HOME",
       std::nullopt},
      {"regular file", file + "/",
       "the resolved Zorvik product home (using ZV_PRODUCT_HOME) is not a directory: " + file, std::nullopt},
      {"missing", missing, "stat " + missing + ": no such file or directory", ErrorKind::kNotFound},
      {"below a file", file + "/sub", "stat " + file + "/sub: not a directory", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv("ZV_PRODUCT_HOME", c.env->c_str(), 1);
    } else {
      ::unsetenv("ZV_PRODUCT_HOME");
    }
    auto home = Create("router");
    ASSERT_FALSE(home.has_value());
    EXPECT_EQ(home.error().Text(), c.text);
    if (c.kind) {
      EXPECT_TRUE(home.error().Is(*c.kind));
    }

    auto var = ResolveProductVarDir();
    ASSERT_FALSE(var.has_value());
    EXPECT_EQ(var.error().Text(), c.text);
  }
  EXPECT_TRUE(fs::is_empty(home_));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(HomeTest, ResolveProductVarDirCreatesNothing) {
  auto var = ResolveProductVarDir();
  ASSERT_TRUE(var.has_value()) << var.error().Text();
  EXPECT_EQ(*var, home_ + "/var");
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(HomeTest, FirstDirectoryThatCannotBeMadeEndsCreation) {
  // A file where the log directory belongs: the log directory itself is
  // taken as existing, but nothing can be made below it.
  ASSERT_EQ(::mkdir((home_ + "/var").c_str(), 0755), 0);
  std::ofstream(home_ + "/var/log") << "not a directory";

  auto home = Create("router");
  ASSERT_FALSE(home.has_value());
  EXPECT_EQ(home.error().Text(), "stat " + home_ + "/var/log/archived: not a directory");
  // Made before the failure, in creation order; the work directory comes last.
  EXPECT_TRUE(fs::is_directory(home_ + "/var/etc/security/keys/trusted"));
  EXPECT_FALSE(fs::exists(home_ + "/var/work"));
}

TEST_F(HomeTest, EnsureDirExists) {
  const std::string file = home_ + "/file";
  std::ofstream(file) << "keep me";

  EXPECT_TRUE(EnsureDirExists(file, 0700).has_value());
  EXPECT_TRUE(fs::is_regular_file(file));
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");

  const mode_t old_mask = ::umask(0);
  auto made = EnsureDirExists(home_ + "/a//b/c/", 0710);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  for (const char* dir : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((home_ + dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0710u) << dir;
  }

  auto below_file = EnsureDirExists(file + "/sub", 0755);
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().Text(), "stat " + file + "/sub: not a directory");
}

TEST(HomeDeathTest, EmptyServiceNameStopsTheProgram) {
  EXPECT_DEATH((void)Create(""), "serviceName is required!");
}

}  // namespace
}  // namespace zv::commons::home
