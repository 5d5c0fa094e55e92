#include "commons/log/line_format.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::commons::log {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kEsc = "\x1b";

std::chrono::system_clock::time_point SampleTime(std::chrono::nanoseconds extra = std::chrono::milliseconds(123)) {
  using namespace std::chrono;
  return time_point_cast<system_clock::duration>(sys_days(year(2020) / 8 / 30) + hours(14) + minutes(35) +
                                                seconds(46) + extra);
}

// A service-line event of the named logger db of zvmt, as the factory builds
// it; tests change what they need.
struct SampleEvent {
  std::vector<EventField> fields = {
      {"level", "info"}, {"application", "zvmt "}, {"logger", "db"}, {"threadid", "main"}, {"traceId", "3f9a12c"}};
  std::string message = "connected to the database";
  std::string caller_file = "/build/metadata/handler";
  std::uint_least32_t caller_line = 57;
  std::chrono::system_clock::time_point time = SampleTime();

  Event event() const { return Event{time, caller_file, caller_line, message, fields}; }
  void Set(std::string_view name, std::string_view value) {
    for (auto& f : fields) {
      if (f.name == name) f.value = value;
    }
  }
};

std::string Render(const Event& e, LineForm form, std::string color = "34;1m") {
  std::string line;
  FormattedLogWriter([](std::string_view) { return zv::Ok(); }, form, std::move(color)).Render(e, line);
  return line;
}

TEST(ServiceLineTest, FileFormMatchesTheReferenceLine) {
  EXPECT_EQ(Render(SampleEvent().event(), LineForm::kServiceFile),
            "2020-08-30T14:35:46.123Z [zvmt ] [INFO ] [3f9a12c         ] [handler:57                    ] "
            "[main                ] - Connected to the database [db]\n");
}

TEST(ServiceLineTest, ConsoleFormColoursOnlyTagAndLevel) {
  const std::string want = "2020-08-30T14:35:46.123Z " + std::string(kEsc) + "[34;1m[zvmt ]" + std::string(kEsc) +
                           "[0m " + std::string(kEsc) + "[34m[INFO ]" + std::string(kEsc) +
                           "[0m [3f9a12c         ] [handler:57                    ] "
                           "[main                ] - Connected to the database [db]\n";
  EXPECT_EQ(Render(SampleEvent().event(), LineForm::kServiceConsole), want);
}

TEST(ServiceLineTest, LevelColumnInFileAndConsole) {
  struct Case {
    std::string_view level;
    std::string_view file;
    std::string console;
  };
  const std::string e(kEsc);
  const Case cases[] = {
      {"trace", "[TRACE]", "[TRACE]"},
      {"debug", "[DEBUG]", "[DEBUG]"},
      {"info", "[INFO ]", e + "[34m[INFO ]" + e + "[0m"},
      {"warn", "[WARN ]", e + "[31m[WARN ]" + e + "[0m"},
      {"error", "[ERROR]", e + "[31;1m[ERROR]" + e + "[0m"},
      {"fatal", "[FATAL]", "[FATAL]"},
      {"panic", "[PANIC]", e + "[31;1m[ERROR]" + e + "[0m"},
  };
  for (const Case& c : cases) {
    SampleEvent s;
    s.Set("level", c.level);
    const std::string file = Render(s.event(), LineForm::kServiceFile);
    EXPECT_EQ(file.substr(33, 7), c.file) << c.level;
    // An empty tag colour keeps the tag plain; the level keeps its colour.
    const std::string console = Render(s.event(), LineForm::kServiceConsole, "");
    EXPECT_EQ(console.substr(25, 8 + c.console.size()), "[zvmt ] " + c.console) << c.level;
  }
}

TEST(ServiceLineTest, ColumnWidthsPadCutOrGrowByCharacters) {
  struct Case {
    std::string_view field;  // "caller" sets the caller's path
    std::string value;
    std::string want;  // expected piece of the line
  };
  const Case cases[] = {
      {"traceId", "", "[                ]"},
      {"traceId", "0123456789abcdef0123456789abcdef", "[0123456789abcdef0123456789abcdef] [handler:57 "},
      {"traceId", "ïd", "[ïd              ]"},
      {"caller", "/src/a/registration_controller_impl.go", "[registration_controller_impl.g] [main"},
      {"caller", "relative/x.go", "[x.go:57                       ]"},
      {"caller", "/src/ñandú.go", "[ñandú.go:57                   ]"},
      {"threadid", "main", "[main                ]"},
      {"threadid", "worker-pool-thread-0001", "[worker-pool-thread-0] - "},
      {"application", "zvmt ", "[zvmt ]"},
  };
  for (const Case& c : cases) {
    SampleEvent s;
    if (c.field == "caller") {
      s.caller_file = c.value;
    } else {
      s.Set(c.field, c.value);
    }
    EXPECT_THAT(Render(s.event(), LineForm::kServiceFile), ::testing::HasSubstr(c.want)) << c.field << "=" << c.value;
  }
}

TEST(ServiceLineTest, TimeIsUtcTruncatedToMilliseconds) {
  using namespace std::chrono;
  struct Case {
    std::chrono::nanoseconds extra;
    std::string_view want;
  };
  const Case cases[] = {
      {nanoseconds(123'900'000), "2020-08-30T14:35:46.123Z "},
      {nanoseconds(999'999'999), "2020-08-30T14:35:46.999Z "},
      {nanoseconds(0), "2020-08-30T14:35:46.000Z "},
      {hours(10) + minutes(25) + seconds(14), "2020-08-31T01:01:00.000Z "},
  };
  for (const Case& c : cases) {
    SampleEvent s;
    s.time = SampleTime(c.extra);
    EXPECT_EQ(Render(s.event(), LineForm::kServiceFile).substr(0, 25), c.want);
  }
}

TEST(ServiceLineTest, MessageGetsUpperCaseFirstCharacterOnly) {
  struct Case {
    std::string message;
    std::string want_tail;
  };
  const Case cases[] = {
      {"connected", "- Connected [db]\n"},
      {"épée tirée", "- Épée tirée [db]\n"},
      {"ǆungla", "- Ǆungla [db]\n"},
      {"42 files", "- 42 files [db]\n"},
      {"(retry) now", "- (retry) now [db]\n"},
      {"Already upper", "- Already upper [db]\n"},
      {"stack:\n  frame 1\n  frame 2", "- Stack:\n  frame 1\n  frame 2 [db]\n"},
      {"\xEF\xBF\xBD bad byte", "- \xEF\xBF\xBD bad byte [db]\n"},
  };
  for (const Case& c : cases) {
    SampleEvent s;
    s.message = c.message;
    const std::string line = Render(s.event(), LineForm::kServiceFile);
    EXPECT_TRUE(line.ends_with("[main                ] " + c.want_tail)) << line;
  }
}

TEST(ServiceLineTest, EventWithoutMessageEndsAfterThreadColumn) {
  SampleEvent s;
  s.message.clear();
  s.fields = {{"level", "info"}, {"application", "zvmt "}, {"threadid", "main"}};
  EXPECT_TRUE(Render(s.event(), LineForm::kServiceFile).ends_with("[main                ] \n"));
}

TEST(ServiceLineTest, ExtraFieldsSortedWithErrorFirstAndLaterValueWinning) {
  struct Case {
    std::vector<EventField> extra;  // added after the sample's fields
    std::string want_tail;
  };
  const Case cases[] = {
      {{{"user", "alice"}, {"repo", "libs"}}, "- M [db] [repo][libs] [user][alice]\n"},
      {{{"aaa", "1"}, {"error", "disk full"}, {"Zed", "z"}}, "- M [error][disk full] [Zed][z] [aaa][1] [db]\n"},
      {{{"logger", "other"}}, "- M [other]\n"},
      {{{"traceId", "from-mdc"}, {"level", "warn"}}, "- M [db]\n"},
      {{{"user", "alice"}, {"user", "bob"}}, "- M [db] [user][bob]\n"},
      {{{"empty", ""}}, "- M [empty][] [db]\n"},  // sorted by field name: "logger"
  };
  for (const Case& c : cases) {
    SampleEvent s;
    s.message = "m";
    s.fields.insert(s.fields.end(), c.extra.begin(), c.extra.end());
    const std::string line = Render(s.event(), LineForm::kServiceFile);
    EXPECT_TRUE(line.ends_with(c.want_tail)) << line;
  }
  // Replaced line parts show the later value in their own column.
  SampleEvent s;
  s.fields.push_back({"traceId", "from-mdc"});
  s.fields.push_back({"level", "warn"});
  const std::string line = Render(s.event(), LineForm::kServiceFile);
  EXPECT_THAT(line, ::testing::HasSubstr("[WARN ] [from-mdc        ]"));
}

TEST(ServiceLineTest, EmptyLoggerNameLeavesEmptyBrackets) {
  SampleEvent s;
  s.Set("logger", "");
  EXPECT_TRUE(Render(s.event(), LineForm::kServiceFile).ends_with("- Connected to the database []\n"));
}

TEST(MessageOnlyLineTest, IsTheMessageAndANewline) {
  SampleEvent s;
  s.message = "2020-08-30T14:35:46.123Z|3f9a12c|127.0.0.1|alice|GET|/api/v1/ping|200|2|0|1|curl";
  s.fields.push_back({"user", "alice"});
  EXPECT_EQ(Render(s.event(), LineForm::kMessageOnly), s.message + "\n");
  s.message.clear();
  EXPECT_EQ(Render(s.event(), LineForm::kMessageOnly), "\n");
}

TEST(FormattedLogWriterTest, HandsEachLineOverInOneCallAndIgnoresFailures) {
  std::vector<std::string> got;
  FormattedLogWriter w(
      [&](std::string_view line) -> zv::Status {
        got.emplace_back(line);
        return zv::Fail(zv::Error("disk full"));
      },
      LineForm::kMessageOnly);
  SampleEvent s;
  s.message = "one";
  w.Write(s.event());
  s.message = "two";
  w.Write(s.event());
  EXPECT_THAT(got, ElementsAre("one\n", "two\n"));
}

TEST(SanitizeTextTest, EscapesControlsAndReplacesInvalidBytes) {
  struct Case {
    std::string in;
    Breaks breaks;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", Breaks::kEscape, "plain text"},
      {"GET /x\r\n2020-01-01T00:00:00.000Z [zvmt ] [ERROR] forged", Breaks::kEscape,
       "GET /x\\r\\n2020-01-01T00:00:00.000Z [zvmt ] [ERROR] forged"},
      {"a\nb\r\n", Breaks::kKeep, "a\nb\\r\n"},
      {"tab\there", Breaks::kEscape, "tab\there"},
      {"\x1b[31mred\x1b[0m", Breaks::kKeep, "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0bel\a del\x7f", 13), Breaks::kEscape, "nul\\x00bel\\x07 del\\x7f"},
      {"csi\xC2\x9B" "2J", Breaks::kEscape, "csi\\u009b2J"},
      {"bad \xff\xfe end", Breaks::kEscape, "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xE2\x82", Breaks::kEscape, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", Breaks::kEscape, "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", Breaks::kEscape, "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ok é € 😀 \xC2\xA0", Breaks::kEscape, "ok é € 😀 \xC2\xA0"},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    SanitizeText(c.in, c.breaks, out);
    EXPECT_EQ(out, "prefix:" + c.want) << c.in;
  }
}

TEST(FitWidthTest, PadsOrCutsWholeCharacters) {
  struct Case {
    std::string_view in;
    std::size_t width;
    std::string_view want;
  };
  const Case cases[] = {
      {"zvmt", 5, "zvmt "}, {"zvmt1", 5, "zvmt1"}, {"replica", 5, "repli"}, {"", 5, "     "},
      {"réplica", 5, "répli"}, {"日本語サービス", 5, "日本語サー"}, {"zvé", 5, "zvé  "},
  };
  for (const Case& c : cases) EXPECT_EQ(FitWidth(c.in, c.width), c.want) << c.in;
}

TEST(ColorizeTest, LevelChoosesColourElseGivenOne) {
  struct Case {
    std::string_view color, level;
    bool disable;
    std::string want;
  };
  const std::string e(kEsc);
  const Case cases[] = {
      {"", "info", false, e + "[34mX" + e + "[0m"},    {"", "warn", false, e + "[31mX" + e + "[0m"},
      {"", "error", false, e + "[31;1mX" + e + "[0m"}, {"", "panic", false, e + "[31;1mX" + e + "[0m"},
      {"", "debug", false, "X"},                       {"35m", "fatal", false, e + "[35mX" + e + "[0m"},
      {"34;1m", "", false, e + "[34;1mX" + e + "[0m"}, {"34;1m", "info", true, "X"},
  };
  for (const Case& c : cases) EXPECT_EQ(Colorize("X", c.color, c.level, c.disable), c.want) << c.level;
}

}  // namespace
}  // namespace zv::commons::log
