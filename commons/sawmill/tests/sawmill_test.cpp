#include "commons/sawmill/sawmill.h"

#include <sched.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace zv::commons::sawmill {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// 2020-08-30T14:35:46.007Z plus an offset.
Logger::Clock::time_point At(milliseconds offset = milliseconds(0)) {
  using namespace std::chrono;
  return sys_days(year(2020) / 8 / 30) + hours(14) + minutes(35) + seconds(46) + milliseconds(7) + offset;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReadGzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

void WriteFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::vector<std::string> List(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// `all` holds each line "T<t> L<i><suffix>" of `threads` writers of `lines`
// lines each exactly once: none lost, doubled or torn.
void ExpectEveryLineOnce(const std::string& all, const std::string& suffix, int threads, int lines) {
  std::map<int, std::set<int>> seen;
  std::istringstream in(all);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "T%d L%d%n", &t, &i, &used), 2) << line;
    ASSERT_EQ(line.substr(static_cast<std::size_t>(used)), suffix) << line;
    ASSERT_TRUE(seen[t].insert(i).second) << "duplicate " << line;
    ++count;
  }
  EXPECT_EQ(count, threads * lines);
}

class SawmillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = root_ / "archived";
  }

  // A writer of <root>/metadata-service.log with backups in <root>/archived
  // and a clock the test moves.
  void Configure(Logger& w, std::string name = "metadata-service.log") {
    w.Filename = (root_ / name).string();
    w.BackupDir = archive_.string();
    w.CurrentTime = [this] { return now_; };
  }

  zv::platform::testing::TempDir temp_dir_{"sawmill"};
  const fs::path root_ = temp_dir_.Path();
  fs::path archive_;
  Logger::Clock::time_point now_ = At();
};

TEST_F(SawmillTest, SizeLimitCountsBinaryMegabytes) {
  struct Case {
    std::int64_t max_size;
    std::int64_t bytes;
  };
  for (const Case& c : {Case{0, 100 * 1048576LL}, Case{1, 1048576}, Case{3, 3 * 1048576LL}}) {
    Logger w;
    w.MaxSize = c.max_size;
    EXPECT_EQ(w.MaxBytes(), c.bytes) << c.max_size;
  }
}

TEST_F(SawmillTest, WriteLongerThanLimitFailsAndTouchesNothing) {
  Logger w;
  Configure(w);
  w.MaxSize = 1;
  auto r = w.Write(std::string(1048577, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_TRUE(List(root_).empty());
}

TEST_F(SawmillTest, WriteUpToLimitStaysThenNextByteRotates) {
  Logger w;
  Configure(w);
  w.MaxSize = 1;
  const std::string full(1048576, 'a');
  ASSERT_EQ(w.Write(full).value(), full.size());
  EXPECT_FALSE(fs::exists(archive_));
  now_ = At(milliseconds(1));
  ASSERT_EQ(w.Write("b").value(), 1u);
  EXPECT_EQ(ReadFile(root_ / "metadata-service.log"), "b");
  EXPECT_EQ(ReadFile(archive_ / "metadata-service-2020-08-30T14-35-46.008.log"), full);
}

TEST_F(SawmillTest, FirstWriteIntoExistingFileRotatesWhenReachingLimit) {
  struct Case {
    std::size_t write;
    bool rotates;
  };
  for (const Case& c : {Case{5, false}, Case{6, true}}) {
    SCOPED_TRACE(c.write);
    fs::remove_all(archive_);
    WriteFile(root_ / "metadata-service.log", std::string(1048576 - 6, 'o'));
    Logger w;
    Configure(w);
    w.MaxSize = 1;
    ASSERT_TRUE(w.Write(std::string(c.write, 'n')).has_value());
    const auto current = ReadFile(root_ / "metadata-service.log");
    if (c.rotates) {
      EXPECT_EQ(current, std::string(c.write, 'n'));
      EXPECT_THAT(List(archive_), ElementsAre("metadata-service-2020-08-30T14-35-46.007.log"));
    } else {
      EXPECT_EQ(current.size(), 1048576u - 1);
      EXPECT_FALSE(fs::exists(archive_));
    }
  }
}

TEST_F(SawmillTest, BackupNamesCarryRotationTimeBeforeExtension) {
  struct Case {
    std::string file;
    bool beside;  // no backup folder
    std::string backup;
  };
  const Case cases[] = {
      {"metadata-service.log", false, "archived/metadata-service-2020-08-30T14-35-46.007.log"},
      {"app", false, "archived/app-2020-08-30T14-35-46.007"},
      {"router.request.log", true, "router.request-2020-08-30T14-35-46.007.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Logger w;
    Configure(w, c.file);
    if (c.beside) w.BackupDir.clear();
    ASSERT_TRUE(w.Write("one\n").has_value());
    ASSERT_TRUE(w.Rotate().has_value());
    EXPECT_EQ(ReadFile(root_ / c.backup), "one\n");
    EXPECT_EQ(ReadFile(root_ / c.file), "");
  }
}

TEST_F(SawmillTest, LocalTimeAndOwnLayoutShapeTheStamp) {
  ::setenv("TZ", "Europe/Berlin", 1);  // UTC+2 in August
  ::tzset();
  Logger w;
  Configure(w);
  w.LocalTime = true;
  w.TimeFormat = "%Y%m%d-%H%M%S%L";
  ASSERT_TRUE(w.Rotate().has_value());
  ASSERT_TRUE(w.Rotate().has_value());
  EXPECT_THAT(List(archive_), ElementsAre("metadata-service-20200830-163546007.log"));
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(SawmillTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  Logger w;
  Configure(w);
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(w.Write(text).has_value());
    ASSERT_TRUE(w.Rotate().has_value());
  }
  EXPECT_EQ(ReadFile(archive_ / "metadata-service-2020-08-30T14-35-46.007.log"), "first");
  EXPECT_EQ(ReadFile(archive_ / "metadata-service-2020-08-30T14-35-46.007-1.log"), "second");
  EXPECT_EQ(ReadFile(archive_ / "metadata-service-2020-08-30T14-35-46.007-2.log"), "third");
}

TEST_F(SawmillTest, CounterAvoidsNameOfCompressedBackup) {
  fs::create_directories(archive_);
  WriteFile(archive_ / "metadata-service-2020-08-30T14-35-46.007.log.gz", "old");
  Logger w;
  Configure(w);
  ASSERT_TRUE(w.Write("new").has_value());
  ASSERT_TRUE(w.Rotate().has_value());
  EXPECT_EQ(ReadFile(archive_ / "metadata-service-2020-08-30T14-35-46.007.log.gz"), "old");
  EXPECT_EQ(ReadFile(archive_ / "metadata-service-2020-08-30T14-35-46.007-1.log"), "new");
}

TEST_F(SawmillTest, CountLimitKeepsNewestAndCountsCompressedCopyOnce) {
  fs::create_directories(archive_);
  auto name = [](int minute, std::string_view ext) {
    return "metadata-service-2020-08-30T14-" + std::to_string(10 + minute) + "-00.000" + std::string(ext);
  };
  for (int t = 1; t <= 5; ++t) WriteFile(archive_ / name(t, ".log"), "x");
  WriteFile(archive_ / name(4, ".log.gz"), "x");
  WriteFile(archive_ / "notes.txt", "keep");
  WriteFile(archive_ / "metadata-request-2020-08-30T14-11-00.000.log", "other log");
  WriteFile(archive_ / "metadata-service-2020-13-30T14-11-00.000.log", "not a date");
  fs::create_directories(archive_ / "metadata-service-2020-08-30T14-11-00.000.log.d");

  Logger w;
  Configure(w);
  w.MaxBackups = 2;
  ASSERT_TRUE(w.Write("x").has_value());  // the first write wakes the mill
  ASSERT_TRUE(w.WaitMillIdle(std::chrono::seconds(10)));
  EXPECT_THAT(List(archive_), UnorderedElementsAre(name(5, ".log"), name(4, ".log"), name(4, ".log.gz"), "notes.txt",
                                                   "metadata-request-2020-08-30T14-11-00.000.log",
                                                   "metadata-service-2020-13-30T14-11-00.000.log",
                                                   "metadata-service-2020-08-30T14-11-00.000.log.d"));
}

TEST_F(SawmillTest, CountLimitOrdersSameMillisecondBackupsByCounter) {
  Logger w;
  Configure(w);
  w.MaxBackups = 1;
  for (const char* text : {"first", "second"}) {
    ASSERT_TRUE(w.Write(text).has_value());
    ASSERT_TRUE(w.Rotate().has_value());
  }
  ASSERT_TRUE(w.WaitMillIdle(std::chrono::seconds(10)));
  EXPECT_THAT(List(archive_), ElementsAre("metadata-service-2020-08-30T14-35-46.007-1.log"));
}

TEST_F(SawmillTest, AgeLimitDeletesBackupsStampedBeforeCutoff) {
  fs::create_directories(archive_);
  // Stamps relative to the clock of the pass.
  const std::string too_old = "metadata-service-2020-08-29T14-35-46.006.log.gz";  // 24h + 1ms
  const std::string young = "metadata-service-2020-08-29T15-35-46.007.log";       // 23h
  WriteFile(archive_ / too_old, "x");
  WriteFile(archive_ / young, "x");
  WriteFile(archive_ / "notes.txt", "keep");

  Logger w;
  Configure(w);
  w.MaxAge = 1;
  ASSERT_TRUE(w.Write("x").has_value());
  ASSERT_TRUE(w.WaitMillIdle(std::chrono::seconds(10)));
  EXPECT_THAT(List(archive_), UnorderedElementsAre(young, "notes.txt"));
}

TEST_F(SawmillTest, CompressReplacesPlainBackupsWithGzipKeepingMode) {
  Logger w;
  Configure(w);
  w.Compress = true;
  ASSERT_TRUE(w.Write("line one\n").has_value());
  ASSERT_EQ(::chmod((root_ / "metadata-service.log").c_str(), 0640), 0);
  fs::create_directories(archive_);
  WriteFile(archive_ / "metadata-service-2020-08-30T10-00-00.000.log.gz", "already compressed");
  ASSERT_TRUE(w.Rotate().has_value());
  ASSERT_TRUE(w.WaitMillIdle(std::chrono::seconds(10)));

  const fs::path gz = archive_ / "metadata-service-2020-08-30T14-35-46.007.log.gz";
  EXPECT_THAT(List(archive_), UnorderedElementsAre(gz.filename(), "metadata-service-2020-08-30T10-00-00.000.log.gz"));
  EXPECT_EQ(ReadGzip(gz), "line one\n");
  EXPECT_EQ(ReadFile(archive_ / "metadata-service-2020-08-30T10-00-00.000.log.gz"), "already compressed");
  struct stat st {};
  ASSERT_EQ(::stat(gz.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The new log file inherits the old one's mode.
  ASSERT_EQ(::stat((root_ / "metadata-service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The mill compresses on a thread of idle priority, so that the program's own
// threads never wait for a core while a backup is compressed.
TEST_F(SawmillTest, MillRunsAtIdlePriority) {
  auto idle_threads = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
      if (::sched_getscheduler(std::stoi(e.path().filename().string())) == SCHED_IDLE) ++n;
    }
    return n;
  };
  const int before = idle_threads();
  Logger w;
  Configure(w);
  w.Compress = true;
  ASSERT_TRUE(w.Write("line\n").has_value());
  ASSERT_TRUE(w.Rotate().has_value());
  ASSERT_TRUE(w.WaitMillIdle(std::chrono::seconds(30)));
  EXPECT_EQ(idle_threads(), before + 1);
}

// A backup of several MiB with text of every kind comes back whole, and a
// writer destroyed while its mill compresses leaves the plain backup or the
// compressed one, each whole, never a part of either.
TEST_F(SawmillTest, LargeBackupCompressesWholeAndAStopKeepsItWhole) {
  std::string text;
  for (int i = 0; text.size() < (6u << 20); ++i) {
    text += "{\"n\":" + std::to_string(i) + ",\"path\":\"/x/" + std::to_string(i * 7919 % 10007) + "\"}\n";
    if (i % 1000 == 0) text += std::string(1, static_cast<char>(i % 256));
  }
  for (const bool stop_at_once : {false, true}) {
    SCOPED_TRACE(stop_at_once ? "stopped at once" : "waited for");
    fs::remove_all(archive_);
    {
      Logger w;
      Configure(w);
      w.Compress = true;
      w.MillIdle = false;
      WriteFile(root_ / "metadata-service.log", text);
      ASSERT_TRUE(w.Rotate().has_value());
      if (!stop_at_once) {
        ASSERT_TRUE(w.WaitMillIdle(std::chrono::seconds(60)));
      }
    }
    const fs::path plain = archive_ / "metadata-service-2020-08-30T14-35-46.007.log";
    const fs::path gz = plain.string() + ".gz";
    ASSERT_NE(fs::exists(plain), fs::exists(gz)) << testing::PrintToString(List(archive_));
    if (fs::exists(gz)) {
      EXPECT_TRUE(ReadGzip(gz) == text);
    } else {
      EXPECT_TRUE(stop_at_once);
      EXPECT_TRUE(ReadFile(plain) == text);
    }
  }
}

TEST_F(SawmillTest, RotateStartsFileWithPrivateModeOrBacksUpEmptyFile) {
  Logger w;
  Configure(w);
  ASSERT_TRUE(w.Rotate().has_value());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "metadata-service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(fs::exists(archive_));

  now_ = At(milliseconds(1000));
  ASSERT_TRUE(w.Rotate().has_value());
  EXPECT_THAT(List(archive_), ElementsAre("metadata-service-2020-08-30T14-35-47.007.log"));
  EXPECT_EQ(ReadFile(archive_ / "metadata-service-2020-08-30T14-35-47.007.log"), "");
}

TEST_F(SawmillTest, CloseThenWriteAppends) {
  Logger w;
  Configure(w);
  ASSERT_TRUE(w.Write("a\n").has_value());
  ASSERT_TRUE(w.Close().has_value());
  ASSERT_TRUE(w.Write("b\n").has_value());
  EXPECT_EQ(ReadFile(root_ / "metadata-service.log"), "a\nb\n");
  EXPECT_FALSE(fs::exists(archive_));
}

TEST_F(SawmillTest, EmptyFilenameWritesProgramNameInTemporaryFolder) {
  ::setenv("TMPDIR", root_.c_str(), 1);
  Logger w;
  ASSERT_TRUE(w.Write("x").has_value());
  const std::string expected = std::string(fs::path(program_invocation_name).filename()) + "-sawmill.log";
  EXPECT_EQ(w.ResolvedFilename(), (root_ / expected).string());
  EXPECT_EQ(ReadFile(root_ / expected), "x");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(w.ResolvedFilename(), "/tmp/" + expected);
}

TEST_F(SawmillTest, UnusableFolderFailsEveryAttemptWithReason) {
  WriteFile(root_ / "plain", "a file, not a folder");
  Logger w;
  w.Filename = (root_ / "plain" / "sub" / "x.log").string();
  const std::string stat_text = "error getting log file info: stat " + w.Filename + ": not a directory";
  const std::string mkdir_text =
      "can't make directories for new logfile: mkdir " + (root_ / "plain").string() + ": not a directory";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = w.Write("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), stat_text);
    auto s = w.Rotate();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), mkdir_text);
  }
}

// A backup folder that cannot be made (a file stands in its way): lines go on
// into the live file, the failure is told once, and the rotation is tried
// again later and works once the folder can be made.
TEST_F(SawmillTest, FailedRotationKeepsWritingInTheLiveFileAndRetriesLater) {
  WriteFile(root_ / "blocked", "a file, not a folder");
  Logger w;
  Configure(w);
  w.BackupDir = (root_ / "blocked" / "archived").string();
  w.MaxSize = 1;
  std::vector<std::string> reported;
  w.OnRotateError = [&](const zv::Error& e) { reported.push_back(e.Text()); };
  const std::string big(700 * 1024, 'a');
  std::string expected;
  for (const std::string& line : {big, big, std::string("b\n"), big, std::string("c\n")}) {
    ASSERT_EQ(w.Write(line).value_or(0), line.size());
    expected += line;
    now_ += milliseconds(10);
  }
  EXPECT_EQ(ReadFile(root_ / "metadata-service.log"), expected);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_THAT(reported[0], HasSubstr("can't make directories for backup logfile"));

  // Still within the retry interval: written on, nothing told again.
  fs::remove(root_ / "blocked");
  ASSERT_TRUE(w.Write("d\n").has_value());
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(List(root_ / "blocked"), std::vector<std::string>{});

  now_ += Logger::kRotateRetry;
  ASSERT_TRUE(w.Write("e\n").has_value());
  EXPECT_EQ(ReadFile(root_ / "metadata-service.log"), "e\n");
  const auto backups = List(root_ / "blocked" / "archived");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(root_ / "blocked" / "archived" / backups[0]), expected + "d\n");

  // A later failure is told again.
  Logger again;
  Configure(again);
  again.MaxSize = 1;
  again.BackupDir = (root_ / "metadata-service.log").string() + "/x";
  again.OnRotateError = w.OnRotateError;
  ASSERT_TRUE(again.Write(big).has_value());
  ASSERT_TRUE(again.Write(big).has_value());
  EXPECT_EQ(reported.size(), 2u);
}

TEST_F(SawmillTest, SizeLimitBelowOneOrBeyondRangeIsSafe) {
  struct Case {
    std::int64_t max_size;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {-1, 100 * kMegabyte},
      {std::numeric_limits<std::int64_t>::min(), 100 * kMegabyte},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::max() / kMegabyte + 1, std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    Logger w;
    Configure(w);
    w.MaxSize = c.max_size;
    EXPECT_EQ(w.MaxBytes(), c.bytes) << c.max_size;
    ASSERT_TRUE(w.Write("x").has_value()) << c.max_size;
    ASSERT_TRUE(w.Write("y").has_value()) << c.max_size;
    EXPECT_EQ(ReadFile(root_ / "metadata-service.log"), "xy") << c.max_size;
    ASSERT_TRUE(w.Close().has_value());
    fs::remove(root_ / "metadata-service.log");
  }
}

TEST_F(SawmillTest, RefusedOwnerCopyReportsItAndNextWriteUsesNewFile) {
  Logger w;
  Configure(w);
  ASSERT_TRUE(w.Write("old\n").has_value());
  bool refuse = true;
  w.Chown = [&](const std::string&, uid_t, gid_t) -> zv::Status {
    if (refuse) return zv::Fail(zv::Error("chown refused"));
    return zv::Ok();
  };
  auto r = w.Rotate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "chown refused");
  EXPECT_EQ(ReadFile(archive_ / "metadata-service-2020-08-30T14-35-46.007.log"), "old\n");
  refuse = false;
  ASSERT_TRUE(w.Write("new\n").has_value());
  EXPECT_EQ(ReadFile(root_ / "metadata-service.log"), "new\n");
}

TEST_F(SawmillTest, ConcurrentWritersAcrossRotationsLoseAndSplitNoLine) {
  Logger w;
  w.Filename = (root_ / "stress.log").string();
  w.BackupDir = archive_.string();
  w.MaxSize = 1;
  w.Compress = true;  // the mill compresses while writers go on
  w.MillIdle = false;  // about lost lines, not priority: a busy machine must not starve the check
  constexpr int kThreads = 8;
  constexpr int kLines = 20000;
  const std::string pad(90, '.');
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "T" + std::to_string(t) + " L" + std::to_string(i) + " " + pad + "\n";
        if (!w.Write(line).has_value()) failures++;
        if (t == 0 && i % 5000 == 0 && !w.Rotate().has_value()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_TRUE(w.WaitMillIdle(std::chrono::seconds(30)));

  std::string all = ReadFile(root_ / "stress.log");
  int backups = 0;
  for (const auto& name : List(archive_)) {
    ASSERT_TRUE(name.ends_with(".log.gz")) << name;
    all += ReadGzip(archive_ / name);
    ++backups;
  }
  EXPECT_GE(backups, 15);  // ~16 MB at 1 MB per file, plus the forced rotations
  ExpectEveryLineOnce(all, " " + pad, kThreads, kLines);
}

// An outside rotation (logrotate without copytruncate): the file is renamed
// away, then the writer is told to reopen. Lines before stay in the renamed
// file, later ones go to a new file at the path.
TEST_F(SawmillTest, ReopenAfterRenameContinuesInNewFileWithOldMode) {
  Logger w;
  Configure(w);
  const fs::path live = root_ / "metadata-service.log";
  ASSERT_TRUE(w.Write("before\n").has_value());
  fs::permissions(live, fs::perms(0640));
  fs::rename(live, root_ / "metadata-service.log.1");
  ASSERT_TRUE(w.Write("renamed, not yet reopened\n").has_value());
  ASSERT_TRUE(w.Reopen().has_value());
  ASSERT_TRUE(w.Write("after\n").has_value());
  EXPECT_EQ(ReadFile(root_ / "metadata-service.log.1"), "before\nrenamed, not yet reopened\n");
  EXPECT_EQ(ReadFile(live), "after\n");
  EXPECT_EQ(fs::status(live).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_FALSE(fs::exists(archive_));  // an outside rotation makes no backup of ours
}

// A reopening that cannot open the path (its folder became a file) fails
// and leaves no file open; the writer opens the path again once it can, and
// nothing written before is lost.
TEST_F(SawmillTest, FailedReopenIsReportedAndTheNextWriteTriesAgain) {
  Logger w;
  w.Filename = (root_ / "logs" / "service.log").string();
  ASSERT_TRUE(w.Write("one\n").has_value());
  fs::rename(root_ / "logs", root_ / "logs.old");
  WriteFile(root_ / "logs", "not a folder");
  EXPECT_FALSE(w.Reopen().has_value());
  EXPECT_FALSE(w.Write("lost while no file can be opened\n").has_value());
  fs::remove(root_ / "logs");
  ASSERT_TRUE(w.Write("two\n").has_value());
  EXPECT_EQ(ReadFile(root_ / "logs.old" / "service.log"), "one\n");
  EXPECT_EQ(ReadFile(root_ / "logs" / "service.log"), "two\n");
}

// logrotate's "create": the new file is there before the signal; the writer
// appends to it. A writer that never wrote opens nothing.
TEST_F(SawmillTest, ReopenAppendsToAFileCreatedMeanwhileAndIdleWriterStaysClosed) {
  Logger w;
  Configure(w);
  const fs::path live = root_ / "metadata-service.log";
  ASSERT_TRUE(w.Write("one\n").has_value());
  fs::rename(live, root_ / "old.log");
  WriteFile(live, "made by logrotate\n");
  ASSERT_TRUE(w.Reopen().has_value());
  ASSERT_TRUE(w.Write("two\n").has_value());
  EXPECT_EQ(ReadFile(live), "made by logrotate\ntwo\n");

  Logger idle;
  idle.Filename = (root_ / "idle.log").string();
  ASSERT_TRUE(idle.Reopen().has_value());
  EXPECT_FALSE(fs::exists(root_ / "idle.log"));
}

// Every writer of the process is reopened, also one that many threads write
// to while its file is renamed again and again: no line is lost or doubled
// across the files.
TEST_F(SawmillTest, ReopenAllUnderLoadLosesNoLine) {
  Logger a, b;
  a.Filename = (root_ / "a.log").string();
  b.Filename = (root_ / "b.log").string();
  ASSERT_TRUE(b.Write("b1\n").has_value());
  constexpr int kThreads = 4;
  constexpr int kLines = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (!a.Write("T" + std::to_string(t) + " L" + std::to_string(i) + "\n").has_value()) failures++;
      }
    });
  }
  int renames = 0;
  std::thread rotator([&] {
    while (!done) {
      std::error_code ec;
      fs::rename(root_ / "a.log", root_ / ("a.log." + std::to_string(renames)), ec);
      if (!ec) ++renames;
      if (!ReopenAll().has_value()) failures++;
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  rotator.join();
  ASSERT_EQ(failures.load(), 0);
  EXPECT_GT(renames, 0);

  std::string all;
  for (const auto& name : List(root_)) {
    if (name.starts_with("a.log")) all += ReadFile(root_ / name);
  }
  ExpectEveryLineOnce(all, "", kThreads, kLines);
  // The other writer was reopened too, onto its own file.
  ASSERT_TRUE(b.Write("b2\n").has_value());
  EXPECT_EQ(ReadFile(root_ / "b.log"), "b1\nb2\n");
}

}  // namespace
}  // namespace zv::commons::sawmill
