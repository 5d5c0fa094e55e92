// The polling watcher on a real folder: each kind of change, what is there
// at the start, and the end of the stream.
#include "platform/filewatch/filewatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/testing/temp_dir.h"

namespace zv::platform::filewatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Describe(const Event& e) {
  return std::string(OpName(e.op)) + " " + fs::path(e.path).filename().string() + (e.is_dir ? "/" : "");
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path() + "/w";
    fs::create_directories(root_ + "/sub");
    std::ofstream(root_ + "/old.txt") << "x";
    ASSERT_TRUE(w_.AddRecursive(root_));
    ASSERT_TRUE(w_.Start(5ms));
  }
  // Items until `want` is seen or the deadline passes; every event seen.
  std::vector<std::string> Until(const std::string& want) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto item = w_.Next(100ms);
      if (!item || !item->event) continue;
      seen.push_back(Describe(*item->event));
      if (seen.back() == want) break;
    }
    return seen;
  }
  platform::testing::TempDir dir_{"filewatch"};
  std::string root_;
  Watcher w_;
};

TEST_F(WatcherTest, EachKindOfChange) {
  struct Case {
    std::function<void(const std::string&)> change;
    std::string want;
  } cases[] = {
      {[](const std::string& r) { std::ofstream(r + "/a.txt") << "1"; }, "CREATE a.txt"},
      {[](const std::string& r) { std::ofstream(r + "/a.txt", std::ios::app) << "22"; }, "WRITE a.txt"},
      {[](const std::string& r) { ::chmod((r + "/a.txt").c_str(), 0600); }, "CHMOD a.txt"},
      {[](const std::string& r) { fs::rename(r + "/a.txt", r + "/b.txt"); }, "RENAME b.txt"},
      {[](const std::string& r) { fs::rename(r + "/b.txt", r + "/sub/b.txt"); }, "MOVE b.txt"},
      {[](const std::string& r) { fs::create_directories(r + "/sub/deep"); }, "CREATE deep/"},
      {[](const std::string& r) { std::ofstream(r + "/sub/deep/c.txt") << "c"; }, "CREATE c.txt"},
      {[](const std::string& r) { fs::remove(r + "/sub/b.txt"); }, "REMOVE b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    c.change(root_);
    auto seen = Until(c.want);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.want);
    for (const auto& s : seen) EXPECT_EQ(s.find("old.txt"), std::string::npos) << s;
  }
}

TEST_F(WatcherTest, MoveNamesTheNewPathAndCloseEndsTheStream) {
  std::ofstream(root_ + "/m.txt") << "m";
  ASSERT_EQ(Until("CREATE m.txt").back(), "CREATE m.txt");
  fs::rename(root_ + "/m.txt", root_ + "/sub/m.txt");
  std::optional<Event> moved;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!moved && std::chrono::steady_clock::now() < deadline) {
    if (auto item = w_.Next(100ms); item && item->event && item->event->op == Op::kMove) moved = item->event;
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->path, root_ + "/sub/m.txt");
  EXPECT_EQ(moved->old_path, root_ + "/m.txt");
  w_.Close();
  EXPECT_FALSE(w_.Next(1s));
  EXPECT_FALSE(w_.Start(5ms));
}

TEST(WatcherAddTest, RefusesWhatIsNoFolder) {
  platform::testing::TempDir dir{"filewatch"};
  std::ofstream(dir.Path() + "/f") << "x";
  Watcher w;
  EXPECT_FALSE(w.AddRecursive(dir.Path() + "/f"));
  EXPECT_FALSE(w.AddRecursive(dir.Path() + "/none"));
}

}  // namespace
}  // namespace zv::platform::filewatch
