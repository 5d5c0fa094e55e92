#include "platform/core/process_limits.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace zv::platform {
namespace {

TEST(ProcessLimitsTest, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit before = lim;
  lim.rlim_cur = lim.rlim_max > 64 ? 64 : lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().Text();
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(before.rlim_max));
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, before.rlim_max);
  EXPECT_EQ(RaiseOpenFileLimit().value_or(0), static_cast<std::uint64_t>(before.rlim_max)) << "already at the hard limit";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace zv::platform
