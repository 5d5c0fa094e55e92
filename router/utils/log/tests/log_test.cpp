#include "router/utils/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"
#include "platform/tracing/span.h"

namespace zv::router::utils::log {
namespace {

using std::chrono::system_clock;
namespace fs = std::filesystem;

// 2020-08-30T14:35:46.123Z
system_clock::time_point FixedTime() {
  return system_clock::from_time_t(1598798146) + std::chrono::milliseconds(123);
}

struct Capture {
  std::string out, err;
  int exit_status = -1;
  LoggerOptions Options() {
    return LoggerOptions{FixedTime, [this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; },
                         [this](int s) { exit_status = s; }};
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using platform::testing::TempDir;

zv::Context WithTrace(std::uint64_t id) {
  platform::tracing::SpanContext sc;
  sc.trace_id_low = id;
  sc.span_id = id;
  return platform::tracing::ContextWithSpan(zv::Context::Background(), sc);
}

TEST(ZvtextLine, Golden) {
  ::unsetenv("DEV_DISABLE_LOG_COLORS");
  const std::string thread = "[main                ]";
  struct Case {
    Level level;
    bool color;
    std::string expected;
  };
  const Case cases[] = {
      {Level::kInfo, false,
       "2020-08-30T14:35:46.123Z [zvgw] [INFO ] [1a2b3c          ] [x.y:73                        ] " + thread +
           " - Service id set to: zvgw@x\n"},
      {Level::kWarn, false,
       "2020-08-30T14:35:46.123Z [zvgw] [WARN ] [1a2b3c          ] [x.y:73                        ] " + thread +
           " - Service id set to: zvgw@x\n"},
      {Level::kInfo, true,
       "2020-08-30T14:35:46.123Z \x1b[36m[zvgw]\x1b[0m \x1b[34m[INFO ]\x1b[0m [1a2b3c          ] "
       "[x.y:73                        ] " + thread + " - Service id set to: zvgw@x\n"},
      {Level::kError, true,
       "2020-08-30T14:35:46.123Z \x1b[36m[zvgw]\x1b[0m \x1b[31;1m[ERROR]\x1b[0m [1a2b3c          ] "
       "[x.y:73                        ] " + thread + " - Service id set to: zvgw@x\n"},
      {Level::kDebug, true,
       "2020-08-30T14:35:46.123Z \x1b[36m[zvgw]\x1b[0m [DEBUG] [1a2b3c          ] "
       "[x.y:73                        ] " + thread + " - Service id set to: zvgw@x\n"},
  };
  const auto ctx = WithTrace(0x1a2b3c);
  for (const auto& c : cases) {
    std::string line;
    NewAppFormatter(nullptr, c.color)->Format({FixedTime(), c.level, "Service id set to: zvgw@x", &ctx, "/src/x.y", 73, "f"},
                                              line);
    EXPECT_EQ(line, c.expected);
  }
}

TEST(ZvtextLine, ColumnWidths) {
  const auto fmt = NewAppFormatter(nullptr, false);
  struct Case {
    std::string file;  // base name; line 1 gives ":1"
    std::string column;
  };
  const Case cases[] = {
      {std::string(28, 'a'), "[" + std::string(28, 'a') + ":1]"},                   // 30: whole
      {std::string(29, 'a'), "[" + std::string(28, 'a') + ":1]"},                   // 31: last 30
      {"a", "[a:1" + std::string(27, ' ') + "]"},                                    // 3: padded
  };
  for (const auto& c : cases) {
    std::string line;
    fmt->Format({FixedTime(), Level::kInfo, "m", nullptr, "/d/" + c.file, 1, ""}, line);
    EXPECT_THAT(line, testing::HasSubstr("[" + std::string(16, ' ') + "] " + c.column)) << c.file;
  }
  // A trace id longer than 16 is not cut.
  std::string line;
  platform::tracing::SpanContext sc;
  sc.trace_id_high = 0xff;
  sc.trace_id_low = 1;
  sc.span_id = 1;
  const auto wide = platform::tracing::ContextWithSpan(zv::Context::Background(), sc);
  fmt->Format({FixedTime(), Level::kInfo, "m", &wide, "", 0, ""}, line);
  EXPECT_THAT(line, testing::HasSubstr("[ff0000000000000001] [" + std::string(30, ' ') + "]"));
}

TEST(ZvtextLine, ColorsCanBeDisabledOnlyByExactTrue) {
  struct Case {
    const char* value;
    bool colored;
  };
  for (const Case c : {Case{"true", false}, Case{"TRUE", true}, Case{"1", true}}) {
    ::setenv("DEV_DISABLE_LOG_COLORS", c.value, 1);
    std::string line;
    NewAppFormatter(nullptr, true)->Format({FixedTime(), Level::kInfo, "m", nullptr, "", 0, ""}, line);
    EXPECT_EQ(line.find('\x1b') != std::string::npos, c.colored) << c.value;
  }
  ::unsetenv("DEV_DISABLE_LOG_COLORS");
}

TEST(OtherFormats, GoldenLines) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::shared_ptr<const Formatter> fmt;
    Level level;
    std::string expected;
  };
  const Case cases[] = {
      {NewJsonFormatter(false), Level::kWarn,
       R"({"level":"warning","msg":"say \"hi\"","time":"2020-08-30T14:35:46Z"})"
       "\n"},
      {NewJsonFormatter(true), Level::kInfo,
       R"({"file":"/src/x.cpp:9","func":"Fn","level":"info","msg":"say \"hi\"","time":"2020-08-30T14:35:46Z"})"
       "\n"},
      {NewTextFormatter(false), Level::kError, "time=\"2020-08-30T14:35:46Z\" level=error msg=\"say \\\"hi\\\"\"\n"},
      {NewTextFormatter(true), Level::kDebug,
       "time=\"2020-08-30T14:35:46Z\" level=debug msg=\"say \\\"hi\\\"\" func=\"Fn\" file=\"/src/x.cpp:9\"\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    c.fmt->Format({FixedTime(), c.level, "say \"hi\"", nullptr, "/src/x.cpp", 9, "Fn"}, line);
    EXPECT_EQ(line, c.expected);
  }
}

TEST(ParseLevel, NamesAndFallbacks) {
  struct Case {
    std::string_view name;
    Level level;
  };
  const Case cases[] = {{"", Level::kInfo},          {"WARNING", Level::kWarn}, {"warn", Level::kWarn},
                        {"Debug", Level::kDebug},    {"trace", Level::kTrace},  {"verbose", Level::kPanic},
                        {"fatal", Level::kFatal},    {"error", Level::kError}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;
}

TEST(CreateLogger, FileAndColouredConsoleCopy) {
  ::unsetenv("DEV_DISABLE_LOG_COLORS");
  TempDir dir;
  Capture cap;
  utils::configmodel::LoggingAttributes attrs;
  attrs.FilePath = "router-service.log";
  auto logger = CreateLogger(attrs, dir.Path(), dir.Path() + "/archived", cap.Options());
  logger->Infofc(zv::Context::Background(), "100%% sure %s", "50%d");
  logger->Debugfc(zv::Context::Background(), "hidden");
  const std::string file = ReadFile(dir.Path() + "/router-service.log");
  EXPECT_THAT(file, testing::HasSubstr("[zvgw] [INFO ] "));
  EXPECT_THAT(file, testing::HasSubstr("log_test.cpp:"));
  EXPECT_THAT(file, testing::EndsWith("- 100% sure 50%d\n"));
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_THAT(cap.out, testing::HasSubstr("\x1b[34m[INFO ]\x1b[0m"));
  EXPECT_THAT(cap.out, testing::EndsWith("- 100% sure 50%d\n"));
  EXPECT_THAT(file + cap.out, testing::Not(testing::HasSubstr("hidden")));
}

TEST(CreateLogger, AbsolutePathAndUnknownFormat) {
  TempDir dir;
  Capture cap;
  utils::configmodel::LoggingAttributes attrs;
  attrs.Console = false;
  attrs.FilePath = dir.Path() + "/abs.log";
  attrs.Format = "JSON";  // not "json": plain text layout
  CreateLogger(attrs, dir.Path() + "/logs", dir.Path(), cap.Options())->Errorfc(zv::Context::Background(), "x");
  EXPECT_THAT(ReadFile(dir.Path() + "/abs.log"), testing::StartsWith("time=\""));
  EXPECT_FALSE(fs::exists(dir.Path() + "/logs"));
}

TEST(CreateLogger, NoOutputDiscardsAndSays) {
  Capture cap;
  utils::configmodel::LoggingAttributes attrs;
  attrs.Console = false;
  attrs.FilePath.clear();
  CreateLogger(attrs, "", "", cap.Options())->Errorfc(zv::Context::Background(), "x");
  EXPECT_EQ(cap.err, "Logging configuration has console=false but no filepath; writing to /dev/null.\n");
  EXPECT_EQ(cap.out, "");
}

TEST(CreateLogger, UnknownLevelLetsOnlyPanicThrough) {
  Capture cap;
  utils::configmodel::LoggingAttributes attrs;
  attrs.FilePath.clear();
  attrs.Level = "verbose";
  auto logger = CreateLogger(attrs, "", "", cap.Options());
  logger->Errorfc(zv::Context::Background(), "err");
  EXPECT_EQ(cap.out, "");
  EXPECT_THROW(logger->Panicfc(zv::Context::Background(), "boom"), commons::log::Panic);
  EXPECT_THAT(cap.out, testing::HasSubstr("[PANIC] "));
}

TEST(CreateLogger, FatalExitsEvenWhenHidden) {
  Capture cap;
  utils::configmodel::LoggingAttributes attrs;
  attrs.FilePath.clear();
  attrs.Level = "panic";
  CreateLogger(attrs, "", "", cap.Options())->Fatalfc(zv::Context::Background(), "bye");
  EXPECT_EQ(cap.exit_status, 1);
  EXPECT_EQ(cap.out, "");
}

TEST(CurrentLogger, TraceIdFollowsContextThroughCommonAdapter) {
  Capture cap;
  utils::configmodel::LoggingAttributes attrs;
  attrs.FilePath.clear();
  attrs.Level = "debug";
  auto previous = Current();
  SetCurrent(CreateLogger(attrs, "", "", cap.Options()));
  CommonLogger()->Debugfc(WithTrace(0xabc), "via adapter");
  logf(zv::Context::Background(), Level::kTrace, "too verbose");
  SetCurrent(previous);
  EXPECT_THAT(cap.out, testing::HasSubstr("[abc             ]"));
  EXPECT_THAT(cap.out, testing::HasSubstr("- via adapter\n"));
  EXPECT_THAT(cap.out, testing::Not(testing::HasSubstr("too verbose")));
}

TEST(FatalfcDeathTest, ExitsWithOne) {
  EXPECT_EXIT(Fatalfc(zv::Context::Background(), "Could not create service home: %+v", "x"),
              testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zv::router::utils::log

namespace zv::router::utils::log {
namespace {

TEST(DoOrPanicWithMessageTest, AFailedStepUnwindsWithItsMessage) {
  DoOrPanicWithMessage("fine", [] { return zv::Ok(); });
  testing::internal::CaptureStderr();
  try {
    DoOrPanicWithMessage("could not start application, failed to start grpc server",
                         [] { return zv::Fail(zv::Error("listen tcp: address already in use")); });
    ADD_FAILURE() << "went on after a failed step";
  } catch (const commons::utils::panicutil::StartFailure& e) {
    EXPECT_STREQ(e.what(), "could not start application, failed to start grpc server: listen tcp: address already in use");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "could not start application, failed to start grpc server: listen tcp: address already in use\n");
}

}  // namespace
}  // namespace zv::router::utils::log
