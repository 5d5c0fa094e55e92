#include "metadata/common/log/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace zv::metadata::common::log {
namespace {

TEST(ExtractTraceIdTest, ReadsTheTraceIdOnly) {
  const zv::Context bg = zv::Context::Background();
  EXPECT_EQ(ExtractTraceId(bg), "");
  EXPECT_EQ(ExtractTraceId(bg.WithValue(kUberTraceIdKey, std::string("a:b:0:0"))), "");
  const zv::Context traced = bg.WithValue(kTraceIdKey, std::string("4d2"));
  EXPECT_EQ(ExtractTraceId(traced), "4d2");
  // Values reach derived contexts.
  auto [child, cancel] = zv::WithCancel(traced);
  EXPECT_EQ(ExtractTraceId(child), "4d2");
  cancel();
}

TEST(BootstrapLoggerTest, EveryLevelWithItsTag) {
  std::vector<std::string> lines;
  auto logger = NewBootstrapLogger(std::make_shared<commons::log::LineLogger>(
      [&](std::string_view line) { lines.emplace_back(line); }));
  const zv::Context ctx = zv::Context::Background();
  logger->Tracefc(ctx, "t %d", 1);
  logger->Debugfc(ctx, "d");
  logger->Infofc(ctx, "i");
  logger->Warningfc(ctx, "w");
  logger->Errorfc(ctx, "e");
  EXPECT_THROW(logger->Panicfc(ctx, "Could not initialize config service %+v", zv::Error("bad")),
               commons::log::Panic);
  const std::vector<std::string> want = {"[TRACE] t 1\n", "[DEBUG] d\n", "[INFO ] i\n", "[WARN ] w\n",
                                         "[ERROR] e\n",   "[PANIC] Could not initialize config service bad\n"};
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace zv::metadata::common::log
