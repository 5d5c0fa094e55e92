#include "platform/sql/rows.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace zv::platform::sql {
namespace {

Rows OneRow(std::vector<Value> cells) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < cells.size(); ++i) names.push_back("c" + std::to_string(i));
  Rows rows(std::move(names));
  for (auto& c : cells) rows.Append(std::move(c));
  return rows;
}

// SetInt leaves the value Value(i) is, whatever it held before (a long text
// on the heap, a VARCHAR mark included).
TEST(RowsTest, SetIntMakesTheIntegerFromAnyValue) {
  const Value before[] = {Value(), Value(7), Value(2.5), Value(std::string(100, 'x')), Value::Varchar("v"),
                          Value(Bytes{std::string(40, 'b')})};
  for (const auto& b : before) {
    SCOPED_TRACE(static_cast<int>(b.type()));
    Value v = b;
    v.SetInt(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(v, Value(std::numeric_limits<std::int64_t>::min()));
    EXPECT_FALSE(v.varchar());
  }
}

TEST(RowsTest, IntGetterConvertsOnlyWithoutLoss) {
  struct Case {
    Value cell;
    bool ok;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {Value(), true, std::nullopt},
      {Value(std::numeric_limits<std::int64_t>::min()), true, std::numeric_limits<std::int64_t>::min()},
      {Value(42.0), true, 42},
      {Value(42.5), false, std::nullopt},
      {Value(9223372036854775808.0), false, std::nullopt},  // 2^63 does not fit
      {Value("-17"), true, -17},
      {Value("17 "), false, std::nullopt},
      {Value(""), false, std::nullopt},
      {Value("99999999999999999999"), false, std::nullopt},
      {Value(Bytes{"1"}), false, std::nullopt},
      {Value(true), true, 1},
  };
  for (const auto& c : cases) {
    Rows rows = OneRow({c.cell});
    auto got = rows[0].Int(0);
    SCOPED_TRACE(testing::PrintToString(static_cast<int>(c.cell.type())));
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RowsTest, TextDoubleAndBytesGetters) {
  Rows rows = OneRow({Value(7), Value(1.5), Value("x"), Value(Bytes{std::string("\0a", 2)}), Value()});
  Row r = rows[0];
  EXPECT_EQ(*r.Text(0).value(), "7");
  EXPECT_EQ(*r.Double(1).value(), 1.5);
  EXPECT_EQ(*r.Double(0).value(), 7.0);
  EXPECT_FALSE(r.Double(3).has_value());
  EXPECT_EQ(*r.Bytes(3).value(), std::string("\0a", 2));
  EXPECT_EQ(*r.Bytes(2).value(), "x");
  EXPECT_FALSE(r.Bytes(0).has_value());  // a number is not bytes
  EXPECT_FALSE(r.Text(4).value().has_value());
  EXPECT_TRUE(r.IsNull(4));
}

TEST(RowsTest, ColumnOutOfRangeIsAnError) {
  Rows rows = OneRow({Value(1)});
  EXPECT_FALSE(rows[0].Int(1).has_value());
  EXPECT_FALSE(rows[0].Text(5).has_value());
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(Rows().size(), 0u);
}

// Storage a destroyed result leaves behind serves the next one on the same
// thread: the next result must hold only its own cells, and results alive at
// once must not share storage.
TEST(RowsTest, KeptStorageHoldsOnlyTheNewResultsCells) {
  auto big = [](const std::string& text, std::size_t n) {
    Rows rows(std::vector<std::string>{"a", "b"});
    rows.Reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      rows.Append(static_cast<long long>(i));
      rows.Append(text + std::to_string(i));
    }
    return rows;
  };
  { Rows dropped = big(std::string(40, 'x'), 1000); }
  Rows first = big("first-", 3);
  Rows second = big("second-", 500);  // first still holds the kept storage
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 500u);
  EXPECT_EQ(first[2].Text(1).value(), "first-2");
  EXPECT_EQ(second[499].Text(1).value(), "second-499");
  Rows copy = second;
  second = big("third-", 2);  // the old cells of second are kept, the copy keeps its own
  EXPECT_EQ(copy.size(), 500u);
  EXPECT_EQ(copy[10].Text(1).value(), "second-10");
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].Int(0).value(), 1);
  Rows empty(std::vector<std::string>{"a", "b"});
  empty.Reserve(4);
  EXPECT_TRUE(empty.empty());
}

// A result destroyed while its thread ends, after the thread's own kept
// storage is gone (a thread-local holding one), must be freed, not kept.
TEST(RowsTest, ResultDestroyedAtThreadExitIsFreed) {
  std::thread([] {
    // Made before the thread keeps any storage, so destroyed after it.
    thread_local Rows late = OneRow({Value(1), Value("late")});
    { Rows warm = OneRow({Value("kept")}); }  // the thread now keeps storage
    EXPECT_EQ(late[0].Text(1).value(), "late");
  }).join();
}

}  // namespace
}  // namespace zv::platform::sql
