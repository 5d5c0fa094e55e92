#include "commons/utils/osutil/osutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "platform/testing/temp_dir.h"

namespace zv::commons::utils::osutil {
namespace {

using log::testing::RecordingLogger;

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
class AtomicWriteTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ec)) {
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void Write(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Names of temporary files left in `dir`.
  static std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("tmp-atomic-write")) out.push_back(name);
    }
    return out;
  }

  static bool IsRoot() { return ::geteuid() == 0; }

  zv::platform::testing::TempDir temp_dir_{"osutil-test"};
  const std::string dir_ = temp_dir_.Path();
};

TEST_F(AtomicWriteTest, NewFileGetsTheModeWhateverTheUmask) {
  const mode_t old_mask = ::umask(027);
  for (mode_t mode : {0644, 0600, 0755, 0666, 0400}) {
    SCOPED_TRACE(mode);
    const std::string target = dir_ + "/new-" + std::to_string(mode);
    auto status = AtomicWriteFileHelper().WriteFile(zv::Context::Background(), target, "content\n", mode);
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(Read(target), "content\n");
    EXPECT_EQ(Mode(target), mode);
  }
  ::umask(old_mask);
  EXPECT_THAT(Leftovers(dir_), ::testing::IsEmpty());
}

TEST_F(AtomicWriteTest, ExistingFileIsReplacedWhole) {
  const std::string target = dir_ + "/system.yaml";
  Write(target, std::string(4096, 'a'), 0600);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  auto logger = std::make_shared<RecordingLogger>();
  auto status = AtomicWriteFileHelper(logger).WriteFile(zv::Context::Background(), target, "b", 0640);
  ASSERT_TRUE(status.has_value()) << status.error().Text();

  EXPECT_EQ(Read(target), "b");
  EXPECT_EQ(Mode(target), 0640u);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place instead of replaced";
  EXPECT_THAT(Leftovers(dir_), ::testing::IsEmpty());

  // The temporary file is made beside the target, so the rename never crosses file systems.
  const auto lines = logger->LeveledLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), ContainsRegex("^trace Created temp file: " + dir_ + "/tmp-atomic-write[0-9]+$"));
  EXPECT_EQ(lines.back(), "trace Successfully performed atomic write to file: " + target);
}

TEST_F(AtomicWriteTest, FailureLeavesTheTargetAndNoTemporaryFile) {
  const std::string locked = dir_ + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  Write(locked + "/config", "old", 0644);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  const std::string as_dir = dir_ + "/a-directory";
  ASSERT_EQ(::mkdir(as_dir.c_str(), 0755), 0);
  Write(as_dir + "/inside", "old", 0644);

  struct Case {
    const char* name;
    std::string target;
    std::string folder;
    std::string detail;
    bool needs_non_root;
  };
  const Case cases[] = {
      {"folder not writable", locked + "/config", locked,
       "; failed creating temp file 'tmp-atomic-write'; error: open " + locked +
           "/tmp-atomic-write*: permission denied",
       true},
      {"folder missing", dir_ + "/missing/config", dir_ + "/missing",
       "; failed creating temp file 'tmp-atomic-write'; error: open " + dir_ +
           "/missing/tmp-atomic-write*: no such file or directory",
       false},
      {"target is a directory", as_dir, dir_, "; failed renaming file '" + dir_ + "/tmp-atomic-write", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && IsRoot()) continue;  // root writes into any folder
    const bool existed = fs::exists(c.target);
    const std::string old = fs::is_regular_file(c.target) ? Read(c.target) : "";

    auto status = AtomicWriteFileHelper().WriteFile(zv::Context::Background(), c.target, "new", 0644);
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(status.error().Text(), StartsWith("failed performing atomic write to file: '" + c.target + "'"));
    EXPECT_THAT(status.error().Text(), HasSubstr(c.detail));
    EXPECT_NE(status.error().Cause(), nullptr);

    EXPECT_EQ(fs::exists(c.target), existed);
    if (fs::is_regular_file(c.target)) {
      EXPECT_EQ(Read(c.target), old);
    }
    EXPECT_THAT(Leftovers(c.folder), ::testing::IsEmpty());
  }
  EXPECT_TRUE(fs::is_directory(as_dir));
  EXPECT_EQ(Read(as_dir + "/inside"), "old");
}

TEST_F(AtomicWriteTest, ReadersNeverSeeAPartialFile) {
  const std::string target = dir_ + "/shared";
  constexpr size_t kSize = 256 * 1024;
  Write(target, std::string(kSize, 'a'), 0644);

  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string content = Read(target);
      if (content.size() != kSize || content.find_first_not_of(content.front()) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (char c = 'b'; c < 'f'; ++c) {
    writers.emplace_back([&target, c] {
      for (int i = 0; i < 5; ++i) {
        auto status = AtomicWriteFileHelper().WriteFile(zv::Context::Background(), target, std::string(kSize, c), 0644);
        EXPECT_TRUE(status.has_value()) << status.error().Text();
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  const std::string last = Read(target);
  ASSERT_EQ(last.size(), kSize);
  EXPECT_EQ(last.find_first_not_of(last.front()), std::string::npos);
  EXPECT_THAT(Leftovers(dir_), ::testing::IsEmpty());
}

TEST_F(AtomicWriteTest, Exists) {
  Write(dir_ + "/file", "x", 0644);
  ASSERT_EQ(::mkdir((dir_ + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/closed").c_str(), 0755), 0);
  Write(dir_ + "/closed/inside", "x", 0644);
  ASSERT_EQ(::chmod((dir_ + "/closed").c_str(), 0), 0);

  const struct {
    std::string path;
    bool exists;
    bool needs_non_root;
  } cases[] = {
      {dir_ + "/missing", false, false},
      {dir_ + "/file", true, false},
      {dir_ + "/dir", true, false},
      {dir_ + "/dangling", false, false},
      {dir_ + "/file/below", false, false},
      {dir_ + "/closed/inside", true, true},
      {dir_ + "/closed/missing", true, true},  // cannot be examined, so counted as existing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needs_non_root && IsRoot()) continue;  // root reads every folder
    EXPECT_EQ(Exists(c.path), c.exists);
  }
}

TEST_F(AtomicWriteTest, ReadFileAndReadDirNames) {
  const std::string big(40000, 'z');  // more than one read
  Write(dir_ + "/b", big, 0644);
  Write(dir_ + "/a", "", 0644);
  ASSERT_EQ(::mkdir((dir_ + "/C").c_str(), 0755), 0);

  auto text = ReadFile(dir_ + "/b");
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, big);
  auto empty = ReadFile(dir_ + "/a");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/none: no such file or directory");
  auto folder = ReadFile(dir_ + "/C");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Text(), "read " + dir_ + "/C: is a directory");

  auto names = ReadDirNames(dir_);
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"C", "a", "b"}));  // bytewise, no "." or ".."
  auto gone = ReadDirNames(dir_ + "/none");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_FALSE(ReadDirNames(dir_ + "/a").has_value());
}

TEST(FileModeStringTest, Notation) {
  const struct {
    mode_t mode;
    const char* text;
  } cases[] = {
      {0644, "-rw-r--r--"}, {0755, "-rwxr-xr-x"}, {0, "----------"}, {0600, "-rw-------"},
      {04755, "urwxr-xr-x"}, {03777, "gtrwxrwxrwx"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileModeString(c.mode), c.text) << c.mode;
}

}  // namespace
}  // namespace zv::commons::utils::osutil
