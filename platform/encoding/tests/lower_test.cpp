#include "platform/encoding/lower.h"

#include <gtest/gtest.h>

namespace zv::platform::encoding {
namespace {

TEST(ToLower, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Foo-Bar", "foo-bar"},
      {"ÄÖÜ-Straße", "äöü-straße"},
      {"ΣΑΣ", "σασ"},                 // simple mapping: no final-sigma rule
      {"\xE2\x84\xAA", "k"},          // KELVIN SIGN
      {"İ", "i"},                     // one rune to one rune
      {"a\xFFZ", "a\xEF\xBF\xBDz"},   // invalid byte
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // DESERET CAPITAL LONG I
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zv::platform::encoding
