#include "metadata/util/semver/semver.h"

#include <gtest/gtest.h>

namespace zv::metadata::util::semver {
namespace {

TEST(SemverTest, TolerantReading) {
  struct Case {
    const char* name;
    const char* read;  // nullptr: refused
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"  v1.2 ", "1.2.0"},
      {"2", "2.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha"},
      {"1.0.0+build.5", "1.0.0+build.5"},
      {"1.0.0-rc.1+b-2", "1.0.0-rc.1+b-2"},
      {"1.2.3.4", nullptr},
      {"1.2-beta", nullptr},
      {"2+b", nullptr},
      {"V1.2.3", nullptr},
      {"vv1.2.3", nullptr},
      {"01.2.3", nullptr},
      {"1.02.3", nullptr},
      {"1.2.03", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3+a_b", nullptr},
      {"latest", nullptr},
      {"", nullptr},
      {"18446744073709551616.0.0", nullptr},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ParseTolerant(c.name);
    if (c.read == nullptr) {
      EXPECT_FALSE(v.has_value()) << v->String();
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      EXPECT_EQ(v->String(), c.read);
    }
  }
}

TEST(SemverTest, Precedence) {
  // Ascending; equal neighbours marked.
  struct Case {
    const char* lower;
    const char* higher;
    int want;
  };
  const Case cases[] = {
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},  {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},            {"1.0.0-0", "1.0.0-alpha", -1},
      {"1.0.0", "2.0.0", -1},                 {"2.0.0", "2.1.0", -1},
      {"2.1.0", "2.1.1", -1},                 {"1.0.0+a", "1.0.0+b", 0},
      {"1.0.0-Z", "1.0.0-a", -1},             {"1.2", "1.2.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lower) + " vs " + c.higher);
    auto a = ParseTolerant(c.lower);
    auto b = ParseTolerant(c.higher);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Compare(*a, *b), c.want);
    EXPECT_EQ(Compare(*b, *a), -c.want);
  }
}

TEST(SemverTest, DigitRuns) {
  struct Case {
    const char* name;
    const char* read;
  };
  const Case cases[] = {
      {"latest", "0.0.0-alpha"},
      {"release-2020-08-30", "2020.8.30-alpha"},
      {"V1.2.3", "1.2.3-alpha"},
      {"1.2.3.4", "1.2.3-alpha"},
      {"r007", "7.0.0-alpha"},
      {"99999999999999999999999.1", "9223372036854775807.1.0-alpha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseNonSemverToSemver(c.name).String(), c.read);
  }
}

}  // namespace
}  // namespace zv::metadata::util::semver
