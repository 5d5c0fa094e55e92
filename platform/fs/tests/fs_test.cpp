#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace zv::platform::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  bool IsDir(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  zv::platform::testing::TempDir temp_dir_{"zv-fs-test"};
  const std::string dir_ = temp_dir_.Path();
};

TEST_F(FsTest, MakeDirAllCreatesEveryMissingLevel) {
  struct Case {
    std::string rel;
    std::string check;  // the deepest folder that must exist afterwards
  };
  const Case cases[] = {
      {"/a", "/a"},
      {"/a/b/c", "/a/b/c"},
      {"/a/b/c", "/a/b/c"},  // exists already
      {"/d//e///", "/d/e"},  // doubled and trailing separators
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto st = MakeDirAll(dir_ + c.rel, 0700);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_TRUE(IsDir(dir_ + c.check));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FsTest, MakeDirAllRefusesAFileOnTheWay) {
  std::ofstream(dir_ + "/file") << "x";
  for (const std::string rel : {"/file", "/file/below"}) {
    SCOPED_TRACE(rel);
    auto st = MakeDirAll(dir_ + rel, 0755);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("not a directory"), std::string::npos) << st.error().Text();
  }
  EXPECT_FALSE(MakeDirAll("", 0755).has_value());
}

TEST_F(FsTest, WriteAllWritesEverythingOrReportsTheErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Larger than a pipe's buffer in one go, so the write comes back partial
  // unless the reader drains it; a non-blocking pipe shows EAGAIN instead.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(WriteAll(fds[1], big), EAGAIN);
  ::close(fds[0]);
  ::close(fds[1]);

  const std::string path = dir_ + "/out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteAll(fd, big), 0);
  EXPECT_EQ(WriteAll(fd, ""), 0);
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(path), big.size());
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
}

TEST_F(FsTest, SyncDirSyncsAFolderAndNamesWhatItCannotOpen) {
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    std::string path;
    std::string error;  // empty: succeeds
    zv::ErrorKind kind = zv::ErrorKind::kUnknown;
  };
  const Case cases[] = {
      {dir_, ""},
      {dir_ + "/missing", "open " + dir_ + "/missing: no such file or directory", zv::ErrorKind::kNotFound},
      {dir_ + "/file", "open " + dir_ + "/file: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = SyncDir(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.error);
    if (c.kind != zv::ErrorKind::kUnknown) {
      EXPECT_EQ(st.error().Kind(), c.kind);
    }
  }
}

TEST_F(FsTest, ListFilesBelowWalksTheTreeWithoutFollowingLinks) {
  for (const std::string rel : {"/a/b/c", "/a/empty", "/d"}) std::filesystem::create_directories(dir_ + rel);
  for (const std::string rel : {"/top.bin", "/a/one", "/a/b/c/deep.jar", "/d/.hidden"}) std::ofstream(dir_ + rel) << "x";
  std::filesystem::create_directory_symlink(dir_ + "/a", dir_ + "/d/link-to-a");  // not walked into
  std::filesystem::create_directory_symlink(dir_, dir_ + "/a/loop");

  auto listing = ListFilesBelow(dir_, 1000);
  ASSERT_TRUE(listing.has_value()) << listing.error().Text();
  EXPECT_EQ(listing->files,
            (std::vector<std::string>{"a/b/c/deep.jar", "a/loop", "a/one", "d/.hidden", "d/link-to-a", "top.bin"}));
  EXPECT_TRUE(listing->errors.empty());

  // Ten entries in all: a bound below that keeps part of them and says so.
  auto cut = ListFilesBelow(dir_, 4);
  ASSERT_TRUE(cut.has_value());
  EXPECT_LT(cut->files.size(), listing->files.size());
  ASSERT_EQ(cut->errors.size(), 1u);
  EXPECT_EQ(cut->errors[0].Text(), "too many entries below " + dir_);
}

TEST_F(FsTest, ListFilesBelowFailsOnlyForTheFolderItself) {
  auto missing = ListFilesBelow(dir_ + "/missing", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/missing: no such file or directory");
  EXPECT_EQ(missing.error().Kind(), zv::ErrorKind::kNotFound);

  std::ofstream(dir_ + "/file") << "x";
  auto file = ListFilesBelow(dir_ + "/file", 10);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "open " + dir_ + "/file: not a directory");

  auto empty = ListFilesBelow(dir_, 10);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->files, std::vector<std::string>{"file"});
}

TEST_F(FsTest, StampOfChangesWithEveryChangeOfTheFile) {
  const std::string path = dir_ + "/f";
  std::ofstream(path) << "one";
  auto first = StampOf(path);
  ASSERT_TRUE(first) << first.error().Text();
  auto again = StampOf(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*first == *again);
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
  } cases[] = {
      {"appended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "two"; }},
      {"replaced", [](const std::string& p) {
         std::ofstream(p + ".new") << "one";
         std::filesystem::rename(p + ".new", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = StampOf(path);
    ASSERT_TRUE(before);
    c.change(path);
    auto after = StampOf(path);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*before == *after);
  }
  auto missing = StampOf(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("stat " + dir_ + "/none: ", 0), 0u) << missing.error().Text();
}

}  // namespace
}  // namespace zv::platform::fs
