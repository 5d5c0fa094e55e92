#include "commons/metrics/text_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zv::commons::metrics {
namespace {

TEST(FormatValueTest, ShortestTextPlainOnlyForModerateExponents) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {4, "4"},
      {0.05, "0.05"},
      {12345.5, "12345.5"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {-2.5, "-2.5"},
      {-0.00012, "-0.00012"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {16777216000.0, "1.6777216e+10"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.want;
}

TEST(LabelsTextTest, SortedQuotedAndEscaped) {
  struct Case {
    const char* name;
    std::map<std::string, model::LabelValue> labels;
    const char* want;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"sorted by key", {{"b", std::int64_t{2}}, {"a", std::string("x")}}, "{a=\"x\",b=\"2\"}"},
      {"other kinds", {{"ok", true}, {"r", 0.5}, {"u", std::uint64_t{7}}}, "{ok=\"true\",r=\"0.5\",u=\"7\"}"},
      {"escaped",
       {{"error", std::string("open \"C:\\x\"\nfailed")}},
       "{error=\"open \\\"C:\\\\x\\\"\\nfailed\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(labelsToString(c.labels), c.want) << c.name;
}

TEST(TypeTest, SuffixAndWord) {
  struct Case {
    int type;
    const char* suffix;
    const char* word;
  };
  const Case cases[] = {{0, "", ""},          {1, "_bytes", "gauge"},  {2, "_total", "gauge"},
                        {3, "_ratio", "gauge"}, {4, "_seconds", "gauge"}, {5, "_total", "counter"},
                        {6, "", ""},          {-1, "", ""}};
  for (const auto& c : cases) {
    const auto t = static_cast<model::MetricType>(c.type);
    EXPECT_EQ(parseType(t).suffix, c.suffix) << c.type;
    EXPECT_EQ(parseType(t).word, c.word) << c.type;
  }
}

}  // namespace
}  // namespace zv::commons::metrics
