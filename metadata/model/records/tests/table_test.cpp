#include "metadata/model/records/table.h"

#include <gtest/gtest.h>

namespace zv::metadata::model::records {
namespace {

TEST(TableTest, ToBool) {
  const struct {
    const char* name;
    Value raw;
    bool want;
  } cases[] = {
      {"null", Value(), false},
      {"int 1", Value(1), true},
      {"int 0", Value(0), false},
      {"int -7", Value(-7), true},
      {"double 1.0", Value(1.0), true},
      {"double 0.0", Value(0.0), false},
      {"double 0.5", Value(0.5), true},
      {"bytes 1", Value(Bytes{"1"}), true},
      {"bytes 0", Value(Bytes{"0"}), false},
      {"bytes 10", Value(Bytes{"10"}), true},
      {"bytes 01", Value(Bytes{"01"}), false},
      {"bytes empty", Value(Bytes{""}), false},
      {"text 1", Value("1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToBool(c.raw), c.want);
  }
}

TEST(TableTest, TrimDescription) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const struct {
    const char* name;
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"1024 bytes whole", std::string(1024, 'a'), std::string(1024, 'a')},
      {"1025 bytes cut", std::string(1025, 'a'), std::string(1024, 'a')},
      // The euro sign takes bytes 1023-1025: cut before it.
      {"character across the cut", std::string(1022, 'a') + euro + "b", std::string(1022, 'a')},
      // Ends exactly at byte 1024: kept.
      {"character ending at the cut", std::string(1021, 'a') + euro + "b", std::string(1021, 'a') + euro},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TrimDescription(c.in);
    EXPECT_EQ(got, c.want);
    if (got) {
      EXPECT_LE(got->size(), 1024u);
    }
  }
}

TEST(TableTest, NormalizeNullStringsTouchesOnlyPresentEmptyOptionalTexts) {
  std::optional<std::string> empty = "", full = "x", absent;
  std::string plain;
  std::optional<std::int64_t> zero = 0;
  Bytes bytes;
  const ScanTarget targets[] = {&empty, &full, &absent, &plain, &zero, &bytes, Ignored{}};
  NormalizeNullStrings(targets);
  EXPECT_EQ(empty, std::nullopt);
  EXPECT_EQ(full, "x");
  EXPECT_EQ(absent, std::nullopt);
  EXPECT_EQ(zero, 0);
}

TEST(TableTest, ValuesMapPairsColumnsWithValues) {
  const Value values[] = {Value(1), Value("a"), Value()};
  const std::string cols[] = {"id", "name", "url"};
  auto m = ValuesMap(values, cols);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("name"), Value("a"));
  EXPECT_TRUE(m.at("url").is_null());
}

TEST(TableTest, ScanRowByKind) {
  platform::sql::Rows rows(std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"});
  for (Value v : {Value(7), Value("t"), Value(), Value(), Value(Bytes{"x"}), Value(), Value(3)}) rows.Append(v);
  std::int64_t a = 0;
  std::string b;
  std::optional<std::string> c = "stale";
  std::optional<std::int64_t> d = 5;
  Bytes e;
  Bytes f{"stale"};
  const ScanTarget targets[] = {&a, &b, &c, &d, &e, &f, Ignored{}};
  ASSERT_TRUE(ScanRow(rows[0], targets).has_value());
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, "t");
  EXPECT_EQ(c, std::nullopt);
  EXPECT_EQ(d, std::nullopt);
  EXPECT_EQ(e.data, "x");
  EXPECT_EQ(f.data, "");
}

TEST(TableTest, ScanRowRefusesNullForPlainKindsAndWrongCounts) {
  platform::sql::Rows rows(std::vector<std::string>{"a"});
  const Value null;
  rows.Append(null);
  std::int64_t i = 0;
  std::string s;
  const ScanTarget int_target[] = {&i};
  const ScanTarget text_target[] = {&s};
  auto st = ScanRow(rows[0], int_target);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("converting NULL to int64 is unsupported"), std::string::npos);
  EXPECT_FALSE(ScanRow(rows[0], text_target).has_value());
  const ScanTarget two[] = {&i, &s};
  EXPECT_FALSE(ScanRow(rows[0], two).has_value());
}

}  // namespace
}  // namespace zv::metadata::model::records
