#include "replicator/log/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"
#include "replicator/log/adapter.h"

namespace zv::replicator::log {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(std::int64_t ms) { return system_clock::time_point(std::chrono::milliseconds(ms)); }

// 2020-08-30T14:35:46.123Z
constexpr std::int64_t kT = 1598798146123;

TEST(LogLineTest, GoldenLines) {
  struct Case {
    const char* name;
    std::string level;
    std::string caller;
    std::string message;
    std::string want;
  };
  const std::string c30 = "abcdefghijklmnopqrstuvw.cpp:12";   // 30 characters
  const std::string c31 = "Xabcdefghijklmnopqrstuvw.cpp:12";  // 31
  ASSERT_EQ(c30.size(), 30u);
  const Case cases[] = {
      {"caller of 30 characters whole", "INFO", c30, "hello",
       "2020-08-30T14:35:46.123Z [zvrp] [INFO ] [                ] [abcdefghijklmnopqrstuvw.cpp:12] "
       "[main                ] - hello\n"},
      {"caller of 31 loses its first character", "WARN", c31, "m",
       "2020-08-30T14:35:46.123Z [zvrp] [WARN ] [                ] [abcdefghijklmnopqrstuvw.cpp:12] "
       "[main                ] - m\n"},
      {"short caller padded, long level not cut", "UNKNOWN", "a.cpp:1", "x",
       "2020-08-30T14:35:46.123Z [zvrp] [UNKNOWN] [                ] [a.cpp:1                       ] "
       "[main                ] - x\n"},
      {"a message's own line feed gives an empty line", "ERROR", "a.cpp:1", "end\n",
       "2020-08-30T14:35:46.123Z [zvrp] [ERROR] [                ] [a.cpp:1                       ] "
       "[main                ] - end\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(At(kT), c.level, "", c.caller, c.message), c.want);
  }
}

TEST(LogLevelTest, LevelTexts) {
  const std::pair<const char*, int> cases[] = {
      {"panic", 0}, {"FATAL", 1}, {"Error", 2}, {"warn", 3}, {"warning", 4}, {"Info ", 4},
      {"info", 4},  {"debug", 5}, {"TRACE", 6}, {"", 4},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(StringToLevel(text), want) << text;
}

TEST(LogMessageTest, PlainValuesAreJoinedWithBlanksOnlyBetweenNonTexts) {
  std::vector<std::string> lines;
  FileLoggerOptions opts;
  opts.clock = [] { return At(kT); };
  opts.error_output = [&](std::string_view l) { lines.emplace_back(l); };
  platform::testing::TempDir dir;
  auto logger = NewServiceFileLogger(kInfoLevel, dir.Path() + "/replicator-service.log", opts);
  logger->Info("Replicator Version:", "2.8.8");
  logger->Info(1, 2, "x", 3);
  logger->Println("a", "b", 3);
  logger->Warnf("n=%d", 5);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("] - Replicator Version:2.8.8\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] - 1 2x3\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("] - a b 3\n")) << lines[2];
  EXPECT_NE(lines[3].find("[WARN ]"), std::string::npos);
  // The caller is this file and the line of the call.
  EXPECT_NE(lines[3].find("log_test.cpp:"), std::string::npos) << lines[3];
  // The same lines reach the file.
  std::ifstream in(dir.Path() + "/replicator-service.log");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), lines[0] + lines[1] + lines[2] + lines[3]);
}

TEST(LogMessageTest, TraceIsWrittenAsDebugOnlyAtTraceLevel) {
  for (int level : {kTraceLevel, kDebugLevel}) {
    SCOPED_TRACE(level);
    std::vector<std::string> lines;
    FileLoggerOptions opts;
    opts.error_output = [&](std::string_view l) { lines.emplace_back(l); };
    platform::testing::TempDir dir;
    auto logger = NewServiceFileLogger(level, dir.Path() + "/x.log", opts);
    logger->Tracef("deep %s", "inside");
    logger->Debug("plain debug");
    if (level == kTraceLevel) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find("[DEBUG] "), std::string::npos);
      EXPECT_TRUE(lines[0].ends_with("deep inside\n"));
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with("plain debug\n"));
    }
  }
}

TEST(LogMessageTest, PanicThrowsAfterTheLine) {
  std::vector<std::string> lines;
  FileLoggerOptions opts;
  opts.error_output = [&](std::string_view l) { lines.emplace_back(l); };
  platform::testing::TempDir dir;
  auto logger = NewServiceFileLogger(kErrorLevel, dir.Path() + "/x.log", opts);
  EXPECT_THROW(logger->Panicf("broken %d", 1), commons::log::Panic);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[PANIC] "), std::string::npos);
}

struct ExitCalled {
  int code;
};

TEST(LogFatalTest, FatalWritesThenExitsWithOne) {
  std::vector<std::string> out;
  auto previous = SetForTesting(NewDefaultLogger(kInfoLevel, [&](std::string_view t) { out.emplace_back(t); }));
  auto hook = SetExitHookForTesting([](int code) { throw ExitCalled{code}; });
  try {
    Fatal("Illegal port: ", "x", 3);
    FAIL() << "no exit";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.code, 1);
  }
  SetExitHookForTesting(hook);
  SetForTesting(previous);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "Fatal: Illegal port:  x 3\n");
}

TEST(LogDefaultTest, ConsolePrefixesAndLevels) {
  std::string out;
  auto logger = NewDefaultLogger(kInfoLevel, [&](std::string_view t) { out += t; });
  logger->Debug("hidden");
  logger->Info("a", 1);
  logger->Warnf("w%d", 2);
  logger->Printf("p");
  logger->Panic("p2");  // prints only
  EXPECT_EQ(out, "Info: a 1\nWarn: w2pPanic: p2\n");
}

TEST(LogAdapterTest, AccessClientLinesReachTheProcessLogger) {
  std::string out;
  auto previous = SetForTesting(NewDefaultLogger(kInfoLevel, [&](std::string_view t) { out += t; }));
  NewAccessClientLogAdapter()->Warnf(zv::Context::Background(), "joined %s", "router");
  SetForTesting(previous);
  EXPECT_EQ(out, "Warn: joined router");
}

}  // namespace
}  // namespace zv::replicator::log
