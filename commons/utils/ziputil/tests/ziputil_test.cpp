#include "commons/utils/ziputil/ziputil.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"

namespace zv::commons::utils::ziputil {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ZipDirTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    const fs::path p = fs::path(tmp_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
  }

  struct Entry {
    std::string name;
    std::string content;
    std::uint32_t mode = 0;
    std::uint16_t method = 0;
  };

  static std::vector<Entry> Read(const std::string& zip_path) {
    std::vector<Entry> out;
    int err = 0;
    zip_t* za = zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(za, nullptr) << "zip error " << err;
    if (za == nullptr) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
      Entry e;
      e.name = zip_get_name(za, i, 0);
      zip_stat_t st;
      zip_stat_index(za, i, 0, &st);
      e.method = st.comp_method;
      zip_uint8_t os = 0;
      zip_uint32_t attr = 0;
      zip_file_get_external_attributes(za, i, 0, &os, &attr);
      e.mode = attr >> 16;
      zip_file_t* f = zip_fopen_index(za, i, 0);
      char buf[4096];
      zip_int64_t n;
      while ((n = zip_fread(f, buf, sizeof(buf))) > 0) e.content.append(buf, static_cast<size_t>(n));
      zip_fclose(f);
      out.push_back(e);
    }
    zip_close(za);
    return out;
  }

  static std::vector<std::string> Names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }

  std::string operator/(const std::string& rel) const { return tmp_ + "/" + rel; }

  zv::platform::testing::TempDir temp_dir_{"zvzip"};
  const std::string tmp_ = temp_dir_.Path();
  zv::Context ctx_ = zv::Context::Background();
};

TEST_F(ZipDirTest, EntriesFollowTheTreeInNameOrder) {
  Write("zvmt/1/n1/metadata/system/system-info.json", "{}", 0600);
  Write("zvmt/1/n1/metadata/conf/effective-system.yaml", "a: 1\n", 0640);
  Write("zvmt/b.txt", std::string(100000, 'b'));
  Write("zvmt/a/deep/x", "x", 0755);
  fs::create_directories(*this / "zvmt/empty/inner");

  ASSERT_TRUE(ZipDir(ctx_, *this / "zvmt", {WithTargetZipPath(*this / "out.zip")}));
  const auto entries = Read(*this / "out.zip");
  EXPECT_THAT(Names(entries), ElementsAre("zvmt/1/n1/metadata/conf/effective-system.yaml",
                                          "zvmt/1/n1/metadata/system/system-info.json", "zvmt/a/deep/x", "zvmt/b.txt"));
  EXPECT_EQ(entries[0].content, "a: 1\n");
  EXPECT_EQ(entries[0].mode, S_IFREG | 0640u);
  EXPECT_EQ(entries[2].mode, S_IFREG | 0755u);
  EXPECT_EQ(entries[3].content, std::string(100000, 'b'));
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;

  struct stat st {};
  ASSERT_EQ(::stat((*this / "out.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ZipDirTest, DefaultTargetLiesBesideTheFolder) {
  Write("tree/f", "f");
  ASSERT_TRUE(ZipDir(ctx_, *this / "tree/"));
  EXPECT_THAT(Names(Read(*this / "tree.zip")), ElementsAre("tree/f"));
}

TEST_F(ZipDirTest, EmptyTreeGivesAValidEmptyArchive) {
  fs::create_directories(*this / "empty/sub");
  ASSERT_TRUE(ZipDir(ctx_, *this / "empty", {WithTargetZipPath(*this / "e.zip")}));
  EXPECT_THAT(Read(*this / "e.zip"), IsEmpty());
  EXPECT_EQ(fs::file_size(*this / "e.zip"), 22u);
}

TEST_F(ZipDirTest, ExistingArchiveIsKeptUnlessForced) {
  Write("t/f", "new");
  Write("out.zip", "old", 0644);
  auto st = ZipDir(ctx_, *this / "t", {WithTargetZipPath(*this / "out.zip")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "archive already exists: " + (*this / "out.zip"));
  std::ifstream in(*this / "out.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");

  ASSERT_TRUE(ZipDir(ctx_, *this / "t", {WithTargetZipPath(*this / "out.zip"), WithForceWrite()}));
  const auto entries = Read(*this / "out.zip");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].content, "new");
  struct stat s {};
  ::stat((*this / "out.zip").c_str(), &s);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
}

TEST_F(ZipDirTest, FailuresNameTheArchive) {
  Write("t/a", "a");
  ASSERT_EQ(::symlink((*this / "nowhere").c_str(), (*this / "t/b-dangling").c_str()), 0);
  Write("t/c", "c");
  auto st = ZipDir(ctx_, *this / "t", {WithTargetZipPath(*this / "p.zip")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to populate archive '" + (*this / "p.zip") + "'; error: stat " +
                                   (*this / "t/b-dangling") + ": no such file or directory");
  // What came before the failure is in the finished archive.
  EXPECT_THAT(Names(Read(*this / "p.zip")), ElementsAre("t/a"));

  auto create = ZipDir(ctx_, *this / "t", {WithTargetZipPath(*this / "missing/dir/x.zip")});
  ASSERT_FALSE(create);
  EXPECT_THAT(create.error().Text(), HasSubstr("failed to create archive '" + (*this / "missing/dir/x.zip") +
                                               "'; error: open "));

  auto walk = ZipDir(ctx_, *this / "absent", {WithTargetZipPath(*this / "w.zip")});
  ASSERT_FALSE(walk);
  EXPECT_THAT(walk.error().Text(), HasSubstr("failed to populate archive"));
}

}  // namespace
}  // namespace zv::commons::utils::ziputil
