#include "platform/http/header.h"

#include <gtest/gtest.h>

namespace zv::platform::http {
namespace {

TEST(HeaderTest, NamesIgnoreCaseAndKeepEveryValue) {
  Header h;
  h.Add("X-Trace", "a");
  h.Add("x-trace", "b");
  h.Add("Other", "c");
  EXPECT_EQ(h.Get("X-TRACE"), "a");
  EXPECT_EQ(h.Values("x-Trace"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Find("missing"), nullptr);

  h.Set("X-Trace", "z");  // replaces both values, keeps the first position
  EXPECT_EQ(h.Values("x-trace"), (std::vector<std::string>{"z"}));
  EXPECT_EQ(h.begin()->first, "X-Trace");
  EXPECT_EQ(h.Del("OTHER"), 1u);
  EXPECT_EQ(h.size(), 1u);
}

// Only ASCII letters match in the other case: bytes that differ in the
// same bit as a letter's cases (^ and ~, @ and `, [ and {) do not.
TEST(HeaderTest, NamesMatchInEitherCaseOfLettersOnly) {
  const struct {
    const char* stored;
    const char* asked;
    bool found;
  } cases[] = {
      {"Content-Type", "content-type", true}, {"X-A~B", "x-a~b", true},    {"ETag", "ETAG", true},
      {"X-A^B", "X-A~B", false},              {"X-A@", "X-A`", false},     {"X-[", "X-{", false},
      {"X-\\", "X-|", false},                 {"X-_", "X-\x7f", false},    {"X-\xc3\xa9", "X-\xe3\xa9", false},
      {"X-Ab", "X-Abc", false},               {"", "", true},              {"Z", "z", true},
  };
  for (const auto& c : cases) {
    Header h;
    h.Add(c.stored, "v");
    EXPECT_EQ(h.Has(c.asked), c.found) << c.stored << " / " << c.asked;
  }
}

TEST(HeaderTest, SerialisingCannotInjectFields) {
  Header h;
  h.Set("Location", "/a\r\nSet-Cookie: evil=1");
  h.Set("Bad Name", "x");
  h.Set("Good", "y");
  std::string out;
  AppendHeaderLines(out, h);
  EXPECT_EQ(out, "Location: /a  Set-Cookie: evil=1\r\nGood: y\r\n");
}

}  // namespace
}  // namespace zv::platform::http

namespace zv::platform::http {
namespace {

TEST(HeaderTest, CanonicalKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-AUTH-token", "X-Auth-Token"}, {"", ""}, {"a--b", "A--B"}, {"1x-y", "1x-Y"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

}  // namespace
}  // namespace zv::platform::http
