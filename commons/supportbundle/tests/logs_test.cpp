#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/supportbundle/logs_part.h"
#include "commons/supportbundle/tests/test_util.h"

namespace zv::commons::supportbundle {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

const TimePoint kStart = TimePoint(sys_days(year(2020) / 8 / 30));
const TimePoint kEnd = kStart + days(1) - nanoseconds(1);

void MakeLog(const TempDir& tmp, const std::string& rel, TimePoint mtime) {
  testing::WriteFile(tmp.Path(rel), rel);
  testing::SetModTime(tmp.Path(rel), mtime);
}

std::vector<std::string> Names(const std::vector<SelectedLog>& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs) out.push_back(l.rel_path + " -> " + l.bundle_name);
  return out;
}

TEST(SelectLogsTest, RangeIncludesBothEnds) {
  struct Case {
    const char* name;
    TimePoint mtime;
    TimePoint start;
    TimePoint end;
    bool taken;
  };
  const Case cases[] = {
      {"at start", kStart, kStart, kEnd, true},
      {"at end", kEnd, kStart, kEnd, true},
      {"inside", kStart + hours(12), kStart, kEnd, true},
      {"a nanosecond before start", kStart - nanoseconds(1), kStart, kEnd, false},
      {"a nanosecond after end", kEnd + nanoseconds(1), kStart, kEnd, false},
      // A reversed range takes only exact matches of either end.
      {"reversed, at start", kEnd, kEnd, kStart, true},
      {"reversed, at end", kStart, kEnd, kStart, true},
      {"reversed, between", kStart + hours(1), kEnd, kStart, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    MakeLog(tmp, "a.log", c.mtime);
    auto logs = SelectLogs(tmp.Path(), c.start, c.end, nullptr);
    ASSERT_TRUE(logs) << c.name;
    EXPECT_EQ(logs->size(), c.taken ? 1u : 0u) << c.name;
  }
}

TEST(SelectLogsTest, WalksSubFoldersInNameOrderAndKeepsNamesApart) {
  TempDir tmp;
  const TimePoint t = kStart + hours(1);
  for (const char* rel : {"router.log", "z.log", "archived/router.log", "archived/router-2020.log",
                          "archived/old/router.log", "a_b/c.log", "a/b_c.log", "skip.txt"}) {
    MakeLog(tmp, rel, t);
  }
  auto logs = SelectLogs(tmp.Path(), kStart, kEnd, [](std::string_view n) { return n.ends_with(".log"); });
  ASSERT_TRUE(logs);
  // Walk order: "a", "a_b", "archived" (with "old" in place), then files.
  EXPECT_THAT(Names(*logs), ElementsAre("a/b_c.log -> b_c.log", "a_b/c.log -> c.log",
                                        "archived/old/router.log -> archived_old_router.log",
                                        "archived/router-2020.log -> router-2020.log",
                                        "archived/router.log -> archived_router.log", "router.log -> router.log",
                                        "z.log -> z.log"));
}

TEST(SelectLogsTest, FlattenedNamesNeverCollide) {
  TempDir tmp;
  const TimePoint t = kStart + hours(1);
  // "x/a_b.log" flattens to "x_a_b.log", which a top-level file already has.
  for (const char* rel : {"a_b.log", "x_a_b.log", "x/a_b.log"}) MakeLog(tmp, rel, t);
  auto logs = SelectLogs(tmp.Path(), kStart, kEnd, nullptr);
  ASSERT_TRUE(logs);
  EXPECT_THAT(Names(*logs), ElementsAre("a_b.log -> a_b.log", "x/a_b.log -> x_a_b.log_2", "x_a_b.log -> x_a_b.log"));
}

// Only regular files are taken: a link in the log folder may lead to the
// master key, and a FIFO would block the bundle.
TEST(SelectLogsTest, TakesRegularFilesOnly) {
  TempDir tmp;
  TempDir outside;
  const TimePoint t = kStart + hours(1);
  MakeLog(tmp, "router.log", t);
  MakeLog(outside, "master.key", t);
  MakeLog(outside, "elsewhere/other.log", t);
  ASSERT_EQ(::symlink(outside.Path("master.key").c_str(), tmp.Path("key.log").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path("elsewhere").c_str(), tmp.Path("linked").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Path("missing").c_str(), tmp.Path("dangling.log").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.Path("pipe.log").c_str(), 0600), 0);
  auto logs = SelectLogs(tmp.Path(), kStart, kEnd, nullptr);
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_THAT(Names(*logs), ElementsAre("router.log -> router.log"));
}

TEST(SelectLogsTest, UnlistableFolderFailsTheChoice) {
  TempDir tmp;
  auto logs = SelectLogs(tmp.Path("missing"), kStart, kEnd, nullptr);
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().Text(), "open " + tmp.Path("missing") + ": no such file or directory");

  auto empty = SelectLogs(tmp.Path(), kStart, kEnd, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
}

}  // namespace
}  // namespace zv::commons::supportbundle
