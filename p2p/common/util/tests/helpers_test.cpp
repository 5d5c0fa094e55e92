#include <gtest/gtest.h>

#include <vector>

#include "commons/log/testing/recording_logger.h"
#include "p2p/common/util/misc.h"
#include "p2p/common/util/rest.h"
#include "p2p/common/util/retry.h"

namespace zv::p2p::common {
namespace {

using namespace std::chrono_literals;

TEST(Rest, ErrorBodies) {
  struct Case {
    int status;
    std::string message, body;
  };
  const Case cases[] = {
      {500, "Internal Server Error", R"({"errors":[{"status":500,"message":"Internal Server Error"}]})"},
      {401, "<a & b>", R"({"errors":[{"status":401,"message":"\u003ca \u0026 b\u003e"}]})"},
      {404, "quote \" back\\slash\nline", R"({"errors":[{"status":404,"message":"quote \" back\\slash\nline"}]})"},
      {400, std::string("bad\xff\x01", 5), R"({"errors":[{"status":400,"message":"bad\ufffd\u0001"}]})"},
      {-1, "größe", R"({"errors":[{"status":-1,"message":"größe"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(rest::GetErrorResponseBytes(c.status, c.message).value(), c.body);
  }
  EXPECT_EQ(rest::GetInternalServerErrorResponseBytes().value(), cases[0].body);
}

TEST(Retry, DoublesCappedDelayOnAnInjectedSleeper) {
  struct Case {
    const char* name;
    int retries;
    int succeed_on;  // 0: never
    std::chrono::nanoseconds first, max;
    std::vector<std::chrono::nanoseconds> slept;
    bool ok;
  };
  const Case cases[] = {
      {"all fail", 3, 0, 1s, 3s, {1s, 2s, 3s}, false},
      {"second succeeds", 3, 2, 1s, 3s, {1s}, true},
      {"first succeeds", 3, 1, 1s, 3s, {}, true},
      {"zero retries run nothing", 0, 0, 1s, 3s, {}, true},
      {"first delay above the cap used once", 3, 0, 5s, 2s, {5s, 2s, 2s}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::chrono::nanoseconds> slept;
    int attempt = 0;
    auto st = retry::Retry(
        zv::Context::Background(), c.retries, c.first, c.max,
        [&]() -> zv::Status {
          ++attempt;
          if (attempt == c.succeed_on) return zv::Ok();
          return zv::Fail(zv::Error("attempt " + std::to_string(attempt)));
        },
        [&](std::chrono::nanoseconds d) { slept.push_back(d); });
    EXPECT_EQ(slept, c.slept);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "attempt " + std::to_string(c.retries));
    }
  }
}

TEST(PackageType, FromContext) {
  zv::commons::log::testing::RecordingLogger logger;
  const auto bg = zv::Context::Background();
  EXPECT_EQ(packagetype::FromContext(packagetype::ContextWithPackageType(bg, "Docker"), logger), "Docker");
  EXPECT_EQ(packagetype::FromContext(packagetype::ContextWithPackageType(bg, ""), logger), "");
  EXPECT_TRUE(logger.Lines().empty());
  EXPECT_EQ(packagetype::FromContext(bg, logger), "Generic");
  EXPECT_EQ(logger.LeveledLines(),
            std::vector<std::string>{"warn Could not find package type in context -> using Generic"});
}

TEST(NetUtil, HostPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"example:8080", "example"}, {"example", "example"}, {"[::1]:8080", "[::1]:8080"}, {":8080", ""}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(netutil::RetrieveHostFromAddress(in), out) << in;
}

TEST(Logs, DebugOrBelow) {
  const std::pair<const char*, bool> cases[] = {
      {"DEBUG", true}, {"Trace", true}, {"info", false}, {"", false}, {"warn", false}};
  for (const auto& [level, want] : cases) {
    EXPECT_EQ(logs::IsLevelDebugOrBelow(level), want) << level;
    logs::ConfigureWebModeByLogLevel(level);
    EXPECT_EQ(logs::WebDebugMode(), want) << level;
  }
}

}  // namespace
}  // namespace zv::p2p::common
