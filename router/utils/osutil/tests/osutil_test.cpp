#include "router/utils/osutil/osutil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"

namespace zv::router::utils::osutil {
namespace {

namespace fs = std::filesystem;

class OsutilTest : public testing::Test {
 protected:
  platform::testing::TempDir tmp_{"router-osutil"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(OsutilTest, TouchCreatesOrOnlyUpdatesTimes) {
  const std::string marker = dir_ + "/routes.marker";
  ASSERT_TRUE(Touch(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);

  { std::ofstream(marker) << "keep"; }
  const timespec old_times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), old_times, 0), 0);
  ASSERT_TRUE(Touch(marker));
  struct stat st{};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1);
  std::ifstream in(marker);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "keep");

  EXPECT_FALSE(Touch(dir_ + "/missing/marker"));
}

TEST_F(OsutilTest, RemoveDirContentsEmptiesButKeepsFolder) {
  fs::create_directories(dir_ + "/sub/deeper");
  { std::ofstream(dir_ + "/sub/deeper/f") << "x"; }
  { std::ofstream(dir_ + "/file") << "x"; }
  ASSERT_TRUE(RemoveDirContents(dir_));
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(RemoveDirContents(dir_ + "/missing"));
}

}  // namespace
}  // namespace zv::router::utils::osutil
