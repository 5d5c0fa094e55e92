#include "commons/log/logger.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/log/default_logger.h"
#include "commons/log/mdc.h"

namespace zv::commons::log {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(LevelTest, ParseLevelIgnoresCaseAndDefaultsToInfo) {
  struct Case {
    std::string_view text;
    Level want;
  };
  const Case cases[] = {
      {"trace", Level::kTrace}, {"DEBUG", Level::kDebug}, {"WARN", Level::kWarn},  {"Warn", Level::kWarn},
      {"error", Level::kError}, {"Fatal", Level::kFatal}, {"panic", Level::kPanic}, {"warning", Level::kInfo},
      {"", Level::kInfo},       {"verbose", Level::kInfo}, {" info", Level::kInfo},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << '"' << c.text << '"';
}

TEST(LevelTest, NamesRoundTrip) {
  for (int i = 0; i <= static_cast<int>(Level::kPanic); ++i) {
    const auto level = static_cast<Level>(i);
    EXPECT_EQ(ParseLevel(LevelName(level)), level) << LevelName(level);
  }
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
}

// Counts how often the logger formats it.
struct Counted {
  int* formatted;
};
std::string GoFormat(const Counted& c, bool) {
  ++*c.formatted;
  return "counted";
}

TEST(NilLoggerTest, DiscardsEverythingAndReturnsFromFatalAndPanic) {
  auto nil = NilLogger();
  int formatted = 0;
  const auto ctx = zv::Context::Background();
  nil->Infofc(ctx, "%v", Counted{&formatted});
  nil->Fatalfc(ctx, "%v", Counted{&formatted});
  EXPECT_NO_THROW(nil->Panicfc(ctx, "%v", Counted{&formatted}));
  EXPECT_EQ(formatted, 0);
}

class DefaultLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<LineLogger> Capture(std::string prefix = "", unsigned flags = 0) {
    return std::make_shared<LineLogger>(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        std::move(prefix), flags, [] {
          using namespace std::chrono;
          return system_clock::time_point(sys_days(year(2009) / 1 / 23) + hours(1) + minutes(23) + seconds(23) +
                                          microseconds(123123));
        });
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  zv::Context ctx_ = zv::Context::Background();
};

TEST_F(DefaultLoggerTest, WritesLevelTagAndMessageAtEveryLevel) {
  auto logger = NewDefaultLogger(Capture());
  logger->Tracefc(ctx_, "t %d", 1);
  logger->Debugfc(ctx_, "d");
  logger->Infofc(ctx_, "listening on %s", "127.0.0.1:8086");
  logger->Warningfc(ctx_, "w\n");  // a newline is not doubled
  logger->Errorfc(ctx_, "e %v", zv::Error("boom"));
  EXPECT_THAT(lines_, ElementsAre("[TRACE] t 1\n", "[DEBUG] d\n", "[INFO ] listening on 127.0.0.1:8086\n",
                                  "[WARN ] w\n", "[ERROR] e boom\n"));
}

TEST_F(DefaultLoggerTest, PanicWritesThenThrowsTheWrittenText) {
  auto logger = NewDefaultLogger(Capture());
  try {
    logger->Panicfc(ctx_, "failed: %s", "x");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "[PANIC] failed: x");
  }
  EXPECT_THAT(lines_, ElementsAre("[PANIC] failed: x\n"));
}

TEST_F(DefaultLoggerTest, FatalWritesThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto logger = NewDefaultLogger(LineLogger::Stderr());
  EXPECT_EXIT(logger->Fatalfc(ctx_, "cannot start: %s", "port taken"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] cannot start: port taken");
}

TEST_F(DefaultLoggerTest, TerminalControlsFromArgumentsAreEscaped) {
  auto logger = NewDefaultLogger(Capture());
  logger->Infofc(ctx_, "user %s", "eve\x1b[2J\rroot\nsecond line");
  EXPECT_THAT(lines_, ElementsAre("[INFO ] user eve\\x1b[2J\\rroot\nsecond line\n"));
}

TEST_F(DefaultLoggerTest, LineLoggerHeaderFollowsFlags) {
  struct Case {
    std::string prefix;
    unsigned flags;
    std::string want;
  };
  using L = LineLogger;
  const Case cases[] = {
      {"", 0, "msg\n"},
      {"app: ", 0, "app: msg\n"},
      {"", L::kDate | L::kUtc, "2009/01/23 msg\n"},
      {"", L::kTime | L::kUtc, "01:23:23 msg\n"},
      {"", L::kDate | L::kMicroseconds | L::kUtc, "2009/01/23 01:23:23.123123 msg\n"},
      {"app: ", L::kDate | L::kTime | L::kUtc, "app: 2009/01/23 01:23:23 msg\n"},
      {"app: ", L::kDate | L::kTime | L::kUtc | L::kMsgPrefix, "2009/01/23 01:23:23 app: msg\n"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    Capture(c.prefix, c.flags)->Print("msg");
    EXPECT_THAT(lines_, ElementsAre(c.want)) << c.flags;
  }
}

TEST(MdcTest, AddingValuesCopiesAndLeavesParentUnchanged) {
  const auto root = zv::Context::Background();
  EXPECT_EQ(GetMdc(root), nullptr);
  const auto a = WithMdc(root, {{"user", "alice"}});
  const auto b = WithMdcValues(a, {{"repo", "libs"}, {"user", "bob"}});
  ASSERT_NE(GetMdc(a), nullptr);
  EXPECT_EQ(*GetMdc(a), (Mdc{{"user", "alice"}}));
  EXPECT_EQ(*GetMdc(b), (Mdc{{"repo", "libs"}, {"user", "bob"}}));
  EXPECT_EQ(*GetMdc(WithMdcValues(root, {{"k", "v"}})), (Mdc{{"k", "v"}}));
}

}  // namespace
}  // namespace zv::commons::log
