#include "platform/encoding/json_writer.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/encoding/json_dump.h"

namespace zv::platform::encoding {
namespace {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& j) { return DumpJson(j); }

// Strings, valid or not, come out as the replacing dump writes them: one
// U+FFFD for a truncated sequence, one per byte that starts none.
TEST(JsonWriterTest, WritesStringsAsTheReplacingDump) {
  const std::string cases[] = {
      "", "plain", "quote \" and backslash \\", "\b\f\n\r\t", std::string("nul \0 byte", 10), "\x1f\x7f",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "a\xFF" "b", "\xC3", "\x80\x80", "\xE2\x82" "A", "\xE2\x82", "\xF0\x9F\x98", "\xF0\x9F\x98" "x\xF0\x9F",
      "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80", "\xC0\xAF", "\xC2" "\xC2\xA9",
      "\xE2\x82\xE2\x82\xAC",
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    JsonWriter w;
    w.String(s);
    EXPECT_EQ(w.Text(), Dump(Json(s)));
  }
}

TEST(JsonWriterTest, WritesNestedValuesAsTheDump) {
  JsonWriter w;
  w.BeginObject();
  w.Key("max");
  w.Int(std::numeric_limits<std::int64_t>::max());
  w.Key("min");
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Key("zero");
  w.Int(0);
  w.Key("yes");
  w.Bool(true);
  w.Key("no");
  w.Bool(false);
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("none");
  w.BeginArray();
  w.EndArray();
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.Key("k\"");
  w.String("v");
  w.EndObject();
  w.Int(-7);
  w.BeginArray();
  w.EndArray();
  w.String("x");
  w.EndArray();
  w.EndObject();

  Json want = Json::object();
  want["max"] = std::numeric_limits<std::int64_t>::max();
  want["min"] = std::numeric_limits<std::int64_t>::min();
  want["zero"] = 0;
  want["yes"] = true;
  want["no"] = false;
  want["empty"] = Json::object();
  want["none"] = Json::array();
  want["list"] = Json::array({Json{{"k\"", "v"}}, -7, Json::array(), "x"});
  EXPECT_EQ(w.Take(), Dump(want));
  EXPECT_EQ(w.Text(), "");

  // A taken writer starts a new text.
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  EXPECT_EQ(w.Take(), "[1]");
}

TEST(JsonDumpTest, WritesAnyBytesWhereThePlainDumpThrows) {
  const Json j = {{"message", "id \xff\xfe"}};
  EXPECT_THROW((void)j.dump(), nlohmann::json::type_error);
  EXPECT_EQ(DumpJson(j), "{\"message\":\"id \xef\xbf\xbd\xef\xbf\xbd\"}");
  EXPECT_EQ(DumpJson(j, 1, '\t'), "{\n\t\"message\": \"id \xef\xbf\xbd\xef\xbf\xbd\"\n}");
}

}  // namespace
}  // namespace zv::platform::encoding
