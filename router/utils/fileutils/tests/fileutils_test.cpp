#include "router/utils/fileutils/fileutils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace zv::router::utils::fileutils {
namespace {

namespace fs = std::filesystem;

class FileUtilsTest : public testing::Test {
 protected:
  platform::testing::TempDir tmp_{"router-fileutils"};
  const std::string dir_ = tmp_.Path();
  zv::Context ctx_ = zv::Context::Background();
};

TEST_F(FileUtilsTest, AtomicWriteReplacesContentAndForcesMode) {
  const std::string target = dir_ + "/server.key";
  {
    std::ofstream(target) << "old content that is longer";
  }
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(AtomicWriteFile(ctx_, target, "new"));
  EXPECT_EQ(*ReadOptionalFile(ctx_, target), "new");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the target is left in its folder: no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileUtilsTest, AtomicWriteIntoMissingFolderFails) {
  auto st = AtomicWriteFile(ctx_, dir_ + "/missing/file", "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), testing::StartsWith("failed performing atomic write to file: '" + dir_));
}

TEST_F(FileUtilsTest, ReadOptionalFile) {
  EXPECT_EQ(*ReadOptionalFile(ctx_, dir_ + "/absent"), "");
  {
    std::ofstream(dir_ + "/empty");
  }
  EXPECT_EQ(*ReadOptionalFile(ctx_, dir_ + "/empty"), "");
  // A folder exists but cannot be read as a file.
  auto r = ReadOptionalFile(ctx_, dir_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), testing::StartsWith("Failed reading file at " + dir_));
}

TEST(SafeFileName, ReplacesEachCharacterOnce) {
  struct Case {
    std::string_view name, ext, expected;
  };
  const Case cases[] = {
      {"zvmt@01abc", "yaml", "zvmt_01abc.yaml"},
      {"zvgw@01x/y", "", "zvgw_01x_y"},
      {"a.b", "ya ml", "a_b.ya_ml"},
      {"caf\xc3\xa9-\xe2\x82\xac", "", "caf_-_"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.name, c.ext), c.expected) << c.name;
}

}  // namespace
}  // namespace zv::router::utils::fileutils
