#include "platform/encoding/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::encoding {
namespace {

TEST(JsonNestingWithinTest, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t max;
    bool within;
  } const cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"(["[[[[", "\"[[["])", 1, true},
      {R"([[]][[]])", 2, true},  // siblings do not add up
      {std::string(100000, '[') + std::string(100000, ']'), 10000, false},
      {std::string(10000, '[') + std::string(10000, ']'), 10000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(JsonNestingWithin(c.text, c.max), c.within);
  }
}

}  // namespace
}  // namespace zv::encoding
