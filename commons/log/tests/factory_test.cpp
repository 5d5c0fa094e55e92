#include "commons/log/factory.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/log/mdc.h"
#include "commons/log/reopen.h"
#include "platform/testing/sync.h"
#include "platform/testing/temp_dir.h"

namespace zv::commons::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using platform::testing::Eventually;

const zv::ContextKey<std::string> kTraceKey{"test-trace-id"};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts how often the logger formats it.
struct Counted {
  int* formatted;
};
std::string GoFormat(const Counted& c, bool) {
  ++*c.formatted;
  return "counted";
}

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.LogFolder = (root_ / "log").string();
    config_.ArchivedLogFolder = (root_ / "log" / "archived").string();
    config_.ServiceName = "zvmt";
    config_.ServiceNameColor = "34;1m";
    config_.ApplicationLevel = "info";
    config_.ApplicationLog.FileName = "metadata-service.log";
    config_.RequestLog.FileName = "metadata-request.log";
    config_.MetricsLog.FileName = "metadata-metrics.log";
    config_.TrafficLog.FileName = "metadata-traffic.log";
    options_.clock = [] {
      using namespace std::chrono;
      return system_clock::time_point(sys_days(year(2020) / 8 / 30) + hours(14) + minutes(35) + seconds(46) +
                                      milliseconds(123));
    };
    options_.console = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      console_ += line;
      return zv::Ok();
    };
    options_.error_output = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      errors_ += text;
    };
  }

  std::shared_ptr<LoggerFactory> Init() {
    return InitLoggerFactory(config_, [](const zv::Context& ctx) {
      const std::string* id = ctx.Value(kTraceKey);
      return id == nullptr ? std::string() : *id;
    }, options_);
  }
  std::string File(std::string_view name) { return ReadFile(root_ / "log" / name); }
  std::string Console() {
    std::lock_guard lock(mu_);
    return console_;
  }

  // The service line prefix up to the caller column, for a call at `line` of this file.
  static std::string Head(std::string_view level, int line, std::string_view trace = "") {
    std::string caller = "factory_test.cpp:" + std::to_string(line);
    caller.resize(30, ' ');
    std::string tr(trace);
    if (tr.size() < 16) tr.resize(16, ' ');
    return "2020-08-30T14:35:46.123Z [zvmt ] [" + std::string(level) + "] [" + tr + "] [" + caller +
           "] [main                ] - ";
  }

  zv::platform::testing::TempDir temp_dir_{"logfactory"};
  const fs::path root_ = temp_dir_.Path();
  LoggerConfig config_;
  LoggerFactoryOptions options_;
  std::mutex mu_;
  std::string console_;
  std::string errors_;
  zv::Context ctx_ = zv::Context::Background();
};

TEST_F(FactoryTest, NamedLoggerWritesFileAndColouredConsoleRootOnlyFile) {
  auto factory = Init();
  auto db = factory->GetLogger("db");
  auto root = factory->GetRootLogger();
  const auto ctx = ctx_.WithValue(kTraceKey, std::string("3f9a12c"));
  db->Infofc(ctx, "connected to the %s", "database");  const int db_line = __LINE__;
  root->Warningfc(ctx_, "no trace here");                  const int root_line = __LINE__;

  EXPECT_THAT(Lines(File("metadata-service.log")),
              ElementsAre(Head("INFO ", db_line, "3f9a12c") + "Connected to the database [db]",
                          Head("WARN ", root_line) + "No trace here"));
  const std::string esc = "\x1b";
  std::string coloured = Head("INFO ", db_line, "3f9a12c") + "Connected to the database [db]\n";
  coloured.replace(coloured.find("[zvmt ]"), 7, esc + "[34;1m[zvmt ]" + esc + "[0m");
  coloured.replace(coloured.find("[INFO ]"), 7, esc + "[34m[INFO ]" + esc + "[0m");
  EXPECT_EQ(Console(), coloured);
}

TEST_F(FactoryTest, MessageOnlyLoggersWriteEveryLevelToTheirFiles) {
  config_.ApplicationLevel = "error";
  config_.RequestLog.Console = true;
  auto factory = Init();
  factory->GetRequestLogger()->Tracefc(ctx_, "%s|%d", "GET /api/v1/ping", 200);
  factory->GetMetricsLogger()->Debugfc(ctx_, "%s", "# HELP up\nup 1");
  factory->GetTrafficLogger()->Infofc(ctx_, "download 2048");
  EXPECT_EQ(File("metadata-request.log"), "GET /api/v1/ping|200\n");
  EXPECT_EQ(File("metadata-metrics.log"), "# HELP up\nup 1\n");
  EXPECT_EQ(File("metadata-traffic.log"), "download 2048\n");
  EXPECT_EQ(Console(), "GET /api/v1/ping|200\n");  // only the request log's switch is on
}

TEST_F(FactoryTest, PlainLoggerWritesBareMessagesAtApplicationLevel) {
  for (bool console : {false, true}) {
    SCOPED_TRACE(console);
    fs::remove_all(root_ / "log");
    console_.clear();
    config_.ApplicationLog.Console = console;
    auto factory = Init();
    auto plain = factory->GetPlainLogger();
    plain->Debugfc(ctx_, "banner");  // below info
    plain->Infofc(ctx_, "%s", "line one\nline two");
    EXPECT_EQ(File("metadata-service.log"), "line one\nline two\n");
    EXPECT_EQ(Console(), console ? "line one\nline two\n" : "");
  }
}

TEST_F(FactoryTest, LevelsPerNameAndApplication) {
  config_.PackageLevels = {{"db", "debug"}, {"odd", "verbose"}, {"unset", ""}};
  config_.ApplicationLevel = "error";
  auto factory = Init();
  struct Case {
    std::shared_ptr<Logger> logger;
    std::string name;
    Level lowest_written;
  };
  const Case cases[] = {
      {factory->GetLogger("db"), "db", Level::kDebug},      {factory->GetLogger("odd"), "odd", Level::kInfo},
      {factory->GetLogger("unset"), "unset", Level::kError}, {factory->GetLogger("other"), "other", Level::kError},
      {factory->GetLogger(""), "", Level::kError},          {factory->GetRootLogger(), "root", Level::kError},
  };
  for (const Case& c : cases) {
    for (Level l : {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
      EXPECT_EQ(c.logger->Enabled(l), l >= c.lowest_written) << c.name << " " << LevelName(l);
    }
    EXPECT_TRUE(c.logger->Enabled(Level::kFatal));  // fatal always ends the process
  }
}

TEST_F(FactoryTest, SetLevelsReachesLoggersAlreadyHandedOut) {
  auto factory = Init();
  auto db = factory->GetLogger("db");
  auto db_again = factory->GetLogger("db");
  auto root = factory->GetRootLogger();
  auto plain = factory->GetPlainLogger();
  EXPECT_FALSE(db->Enabled(Level::kDebug));

  factory->SetLevels("warn", {{"db", "trace"}});
  EXPECT_TRUE(db->Enabled(Level::kTrace));
  EXPECT_TRUE(db_again->Enabled(Level::kTrace));
  EXPECT_FALSE(root->Enabled(Level::kInfo));
  EXPECT_FALSE(plain->Enabled(Level::kInfo));
  EXPECT_TRUE(factory->GetLogger("new")->Enabled(Level::kWarn));
  EXPECT_FALSE(factory->GetLogger("new")->Enabled(Level::kInfo));

  factory->SetLevels("debug", {});
  EXPECT_FALSE(db->Enabled(Level::kTrace));
  EXPECT_TRUE(db->Enabled(Level::kDebug));
  EXPECT_TRUE(root->Enabled(Level::kDebug));
}

TEST_F(FactoryTest, SuppressedCallFormatsNothing) {
  auto factory = Init();
  int formatted = 0;
  factory->GetLogger("db")->Debugfc(ctx_, "%v", Counted{&formatted});
  factory->GetRootLogger()->Tracefc(ctx_, "%v", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  factory->GetLogger("db")->Infofc(ctx_, "%v", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST_F(FactoryTest, MdcEntriesBecomeSortedFieldsAndMayReplaceTraceId) {
  auto factory = Init();
  auto db = factory->GetLogger("db");
  auto ctx = WithMdc(ctx_.WithValue(kTraceKey, std::string("extracted")), {{"user", "alice"}, {"repo", "libs"}});
  db->Infofc(ctx, "message");  const int l1 = __LINE__;
  db->Infofc(WithMdcValues(ctx, {{"traceId", "from-mdc"}}), "message");  const int l2 = __LINE__;
  EXPECT_THAT(Lines(File("metadata-service.log")),
              ElementsAre(Head("INFO ", l1, "extracted") + "Message [db] [repo][libs] [user][alice]",
                          Head("INFO ", l2, "from-mdc") + "Message [db] [repo][libs] [user][alice]"));
}

TEST_F(FactoryTest, OutsideInputCannotForgeLines) {
  auto factory = Init();
  const std::string forged = "x\r\n2020-08-30T14:35:46.123Z [zvmt ] [ERROR] forged\x1b[2J";
  auto ctx = WithMdc(ctx_.WithValue(kTraceKey, std::string("id\nX")), {{"agent", forged}});
  factory->GetRootLogger()->Infofc(ctx, "path %s", forged);
  factory->GetRequestLogger()->Infofc(ctx_, "GET|%s|200", forged);
  factory->GetTrafficLogger()->Infofc(ctx_, "%s", "a\nb");
  const std::string escaped = "x\\r\\n2020-08-30T14:35:46.123Z [zvmt ] [ERROR] forged\\x1b[2J";

  const auto service = Lines(File("metadata-service.log"));
  ASSERT_EQ(service.size(), 1u);
  EXPECT_THAT(service[0], HasSubstr("[id\\nX           ]"));
  EXPECT_THAT(service[0], HasSubstr("- Path " + escaped + " [agent][" + escaped + "]"));
  EXPECT_EQ(File("metadata-request.log"), "GET|" + escaped + "|200\n");
  EXPECT_EQ(File("metadata-traffic.log"), "a\\nb\n");
}

TEST_F(FactoryTest, InvalidUtf8BecomesReplacementCharacters) {
  auto factory = Init();
  factory->GetRequestLogger()->Infofc(ctx_, "name=%s", std::string("a\xff\xfe" "b"));
  EXPECT_EQ(File("metadata-request.log"), "name=a\xEF\xBF\xBD\xEF\xBF\xBD" "b\n");
}

TEST_F(FactoryTest, TagIsCutOrPaddedToFiveCharacters) {
  struct Case {
    std::string name;
    std::string tag;
  };
  for (const Case& c : {Case{"zvmt", "[zvmt ]"}, Case{"tracker", "[track]"}, Case{"réplica", "[répli]"},
                        Case{"", "[     ]"}}) {
    fs::remove_all(root_ / "log");
    config_.ServiceName = c.name;
    Init()->GetRootLogger()->Infofc(ctx_, "x");
    EXPECT_EQ(File("metadata-service.log").substr(25, c.tag.size()), c.tag) << c.name;
  }
}

TEST_F(FactoryTest, EmptyLoggerNameEndsWithEmptyBrackets) {
  auto factory = Init();
  factory->GetLogger("")->Infofc(ctx_, "x");
  EXPECT_THAT(File("metadata-service.log"), ::testing::EndsWith("- X []\n"));
}

TEST_F(FactoryTest, PanicWritesMessageWithStackThenThrows) {
  auto factory = Init();
  auto db = factory->GetLogger("db");
  try {
    db->Panicfc(ctx_, "failed: %s", "x");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_THAT(p.what(), StartsWith("failed: x\n"));
  }
  const std::string file = File("metadata-service.log");
  EXPECT_THAT(file, HasSubstr("[zvmt ] [PANIC] "));
  EXPECT_THAT(file, HasSubstr("- Failed: x\n"));
  EXPECT_GT(Lines(file).size(), 2u);  // the stack follows on its own lines
  EXPECT_THAT(Console(), HasSubstr("\x1b[31;1m[ERROR]\x1b[0m"));
}

TEST_F(FactoryTest, FatalFlushesTheLineAndExitsWithStatusOne) {
  // The child must write into this test's folder: fork, do not re-run.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto factory = Init();
  EXPECT_EXIT(factory->GetLogger("init")->Fatalfc(ctx_, "cannot start: %s", "port taken"),
              ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(File("metadata-service.log"), HasSubstr("[FATAL] [                ] "));
  EXPECT_THAT(File("metadata-service.log"), HasSubstr("- Cannot start: port taken [init]\n"));

  // With the threshold above fatal the process still ends, without a line.
  fs::remove_all(root_ / "log");
  factory->SetLevels("panic", {});
  EXPECT_EXIT(factory->GetLogger("init")->Fatalfc(ctx_, "quiet"), ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(fs::exists(root_ / "log" / "metadata-service.log"));
}

TEST_F(FactoryTest, FileNameIsJoinedInsideLogFolder) {
  config_.ApplicationLog.FileName = "/x.log";
  Init()->GetRootLogger()->Infofc(ctx_, "x");
  EXPECT_TRUE(fs::exists(root_ / "log" / "x.log"));
}

TEST_F(FactoryTest, FileSettingsReachTheWriter) {
  config_.RequestLog.MaxSizeMb = 1;
  config_.RequestLog.Compress = true;
  auto factory = Init();
  auto request = factory->GetRequestLogger();
  const std::string big(700 * 1024, 'r');
  request->Infofc(ctx_, "%s", big);
  request->Infofc(ctx_, "%s", big);  // passes 1 MB: rotates into the archive
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "log" / "metadata-request.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(File("metadata-request.log"), big + "\n");
  std::vector<std::string> archived;
  platform::testing::Eventually(
      [&] {
        archived.clear();
        for (const auto& e : fs::directory_iterator(root_ / "log" / "archived")) archived.push_back(e.path().filename());
        return archived.size() == 1 && archived[0].ends_with(".gz");
      },
      std::chrono::seconds(10));
  EXPECT_THAT(archived, ElementsAre("metadata-request-2020-08-30T14-35-46.123.log.gz"));
}

// logrotate's rename rotation while the program logs: the service log is
// renamed and the files reopened (what SIGHUP does), three times, while
// threads write numbered lines through a named logger. Each line is in
// exactly one of the files, and the report of each reopening is in the file
// it opened. A reopening before a report is set only reopens.
TEST_F(FactoryTest, HangupAfterRenameUnderLoadLosesNoLine) {
  auto factory = Init();
  auto logger = factory->GetLogger("load");
  LogReopener reopener;
  reopener.Reopen();
  reopener.ReportTo(ReopenReport(factory->GetLogger("signals")));
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger->Infofc(ctx_, "line %d", t * kLines + i);
        written++;
      }
    });
  }
  const fs::path live = root_ / "log" / "metadata-service.log";
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(platform::testing::Eventually([&] { return written.load() >= round * kThreads * kLines / 4; }));
    fs::rename(live, live.string() + "." + std::to_string(round));
    reopener.Reopen();
  }
  for (auto& th : threads) th.join();

  std::map<int, int> seen;
  int reports = 0;
  for (const std::string suffix : {".1", ".2", ".3", ""}) {
    std::istringstream in(ReadFile(live.string() + suffix));
    for (std::string line; std::getline(in, line);) {
      if (line.find("Received OS signal: hangup; log files reopened") != std::string::npos) {
        EXPECT_NE(suffix, ".1") << "a report in the file before any reopening";
        ++reports;
        continue;
      }
      const auto at = line.rfind(" - Line ");
      ASSERT_NE(at, std::string::npos) << line;
      ++seen[std::stoi(line.substr(at + 8))];
    }
  }
  EXPECT_EQ(reports, 3);
  EXPECT_EQ(reopener.Reopenings(), 4u);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [n, times] : seen) ASSERT_EQ(times, 1) << n;
}

// Rotation waits recorded by a fake wait; positive intervals stop after a
// few rounds by waiting for the factory's end.
class RotationTest : public FactoryTest {
 protected:
  void UseFakeWait(int rounds_before_block) {
    options_.wait = [this, rounds_before_block](const zv::Context& stop, std::chrono::seconds d) {
      {
        std::lock_guard lock(wait_mu_);
        waits_.push_back(d.count());
        if (static_cast<int>(waits_.size()) <= rounds_before_block) return true;
      }
      stop.Wait();
      return false;
    };
  }
  std::vector<long> Waits() {
    std::lock_guard lock(wait_mu_);
    return waits_;
  }
  std::size_t Archived() {
    if (!fs::exists(root_ / "log" / "archived")) return 0;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_ / "log" / "archived")) n += e.path().string().find("metadata-traffic") != std::string::npos;
    return n;
  }
  std::mutex wait_mu_;
  std::vector<long> waits_;
};

TEST_F(RotationTest, NegativeIntervalRotatesTenTimesThenStops) {
  config_.TrafficLog.RotationIntervalSecs = -5;
  UseFakeWait(1000);
  auto factory = Init();
  // Every rotation within the same (fake) millisecond keeps its own backup.
  ASSERT_TRUE(Eventually([&] { return Archived() == 9; })) << Archived();
  EXPECT_EQ(Waits(), std::vector<long>(10, 5));
  factory.reset();
  EXPECT_EQ(Archived(), 9u);  // the first rotation had no file to back up
  EXPECT_THAT(errors_, IsEmpty());
}

TEST_F(RotationTest, PositiveIntervalRotatesUntilFactoryEnds) {
  config_.TrafficLog.RotationIntervalSecs = 3600;
  UseFakeWait(3);
  auto factory = Init();
  ASSERT_TRUE(Eventually([&] { return Waits().size() == 4; }));
  factory.reset();  // joins the task blocked in its fourth wait
  EXPECT_EQ(Waits(), (std::vector<long>{3600, 3600, 3600, 3600}));
  EXPECT_EQ(Archived(), 2u);
}

TEST_F(RotationTest, FailedRotationIsReportedAndScheduleGoesOn) {
  std::ofstream(root_ / "blocker") << "a file where the log folder should be";
  config_.LogFolder = (root_ / "blocker" / "log").string();
  config_.TrafficLog.RotationIntervalSecs = -1;
  UseFakeWait(1000);
  auto factory = Init();
  ASSERT_TRUE(Eventually([&] { return Waits().size() == 10; }));
  factory.reset();
  const std::string one = "Failed to rotate log " + (root_ / "blocker" / "log" / "metadata-traffic.log").string() +
                          ": can't make directories for new logfile: mkdir " + (root_ / "blocker").string() +
                          ": not a directory\n";
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += one;
  EXPECT_EQ(errors_, ten);
}

}  // namespace
}  // namespace zv::commons::log
