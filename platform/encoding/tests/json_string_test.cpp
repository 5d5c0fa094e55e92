#include "platform/encoding/json_string.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zv::platform::encoding {
namespace {

TEST(JsonStringTest, WritesWhatADocumentWouldForValidText) {
  const std::string cases[] = {
      "", "plain", "quote \" and backslash \\", "\b\f\n\r\t", std::string("nul \0 byte", 10), "\x1f\x7f",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "/slash/ stays",
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s);
    std::string out;
    AppendJsonString(out, s);
    EXPECT_EQ(out, nlohmann::json(s).dump(-1, ' ', false));
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), s);
  }
}

TEST(JsonStringTest, ReplacesEachInvalidByteAndAppendsPieces) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendJsonEscaped(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

}  // namespace
}  // namespace zv::platform::encoding
