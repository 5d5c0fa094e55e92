#include "event/features/handlers/base/handler_base.h"

#include <gtest/gtest.h>

namespace zv::event::features::handlers {
namespace {

TEST(FormatHandlerNameTest, CutsTargetsOverFiftyBytes) {
  const std::string fifty = "http://a/" + std::string(41, 'x');
  const std::string fifty_one = fifty + "y";
  ASSERT_EQ(fifty.size(), 50u);
  struct Case {
    std::string target, want;
  };
  const Case cases[] = {
      {"http://a/b", "k1.webhook(http://a/b)"},
      {fifty, "k1.webhook(" + fifty + ")"},
      {fifty_one, "k1.webhook(" + fifty.substr(0, 47) + "...)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(FormatHandlerName("k1", "webhook", c.target), c.want);
  }
}

}  // namespace
}  // namespace zv::event::features::handlers
