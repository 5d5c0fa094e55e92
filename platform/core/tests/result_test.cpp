#include "platform/core/result.h"

#include <concepts>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace zv {
namespace {

// Two Results do not compare: std::expected's value overload would read one
// of them unchecked, and Error has no equality.
template <class A, class B>
concept EqualityComparable = requires(const A& a, const B& b) { a == b; };
static_assert(!EqualityComparable<Result<int>, Result<int>>);
static_assert(!EqualityComparable<Status, Status>);
static_assert(EqualityComparable<Result<int>, int>);

static_assert(std::convertible_to<std::expected<int, Error>, Result<int>>);
static_assert(std::convertible_to<Result<int>, Result<long>>);
static_assert(std::convertible_to<std::unexpected<Error>, Status>);
static_assert(!std::convertible_to<Result<std::string>, Result<int>>);

Result<int> Parse(const std::string& s) {
  if (s.empty()) return Fail(Error("empty", ErrorKind::kInvalidArgument));
  return std::stoi(s);
}

TEST(ResultTest, ConversionsKeepTheValueOrTheError) {
  struct Case {
    std::string in;
    bool ok;
  };
  for (const Case& c : {Case{"42", true}, Case{"", false}}) {
    SCOPED_TRACE(c.in);
    Result<long> widened = Parse(c.in);
    std::expected<int, Error> plain = Parse(c.in);
    Result<int> back = plain;
    std::function<Result<int>()> call = [&] { return Parse(c.in); };
    Result<int> called = call();
    for (bool has : {widened.has_value(), back.has_value(), called.has_value()}) EXPECT_EQ(has, c.ok);
    if (c.ok) {
      EXPECT_EQ(*widened, 42L);
      EXPECT_TRUE(back == 42);
    } else {
      EXPECT_TRUE(widened.error().Is(ErrorKind::kInvalidArgument));
      EXPECT_TRUE(back.error().Is(ErrorKind::kInvalidArgument));
      EXPECT_FALSE(back == 0);
    }
  }
}

}  // namespace
}  // namespace zv
