#include "commons/utils/panicutil/panicutil.h"

#include <gtest/gtest.h>

namespace zv::commons::utils::panicutil {
namespace {

TEST(DoOrPanicWithMessageDeathTest, ExitsWithTwoAndMessage) {
  DoOrPanicWithMessage("fine", [] { return zv::Ok(); });
  EXPECT_EXIT(DoOrPanicWithMessage("could not start application, failed to join Access service",
                                   [] { return zv::Fail(zv::Error("refused")); }),
              testing::ExitedWithCode(2), "^could not start application, failed to join Access service: refused\n$");
  EXPECT_EXIT(DoOrPanicWithMessage("", [] { return zv::Fail(zv::Error("cannot write service id")); }),
              testing::ExitedWithCode(2), "^cannot write service id\n$");
}

}  // namespace
}  // namespace zv::commons::utils::panicutil
