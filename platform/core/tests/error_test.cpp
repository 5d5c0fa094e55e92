#include "platform/core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/core/result.h"

namespace zv {
namespace {

struct KeyMissing : ErrorDetail {
  explicit KeyMissing(std::string k) : key(std::move(k)) {}
  std::string key;
};

TEST(ErrorTest, ChainFindsKindsDetailsAndSentinels) {
  static const Error kSentinel("sentinel", ErrorKind::kClosed);
  Error inner = Error("key x not found", ErrorKind::kNotFound).WithDetail(std::make_shared<KeyMissing>("x"));
  Error mid = Error("loading: key x not found").WithCause(inner);
  Error top = Error("start: loading: key x not found; sentinel").WithCause(mid.WithCause(kSentinel));

  EXPECT_TRUE(top.Is(ErrorKind::kClosed));
  EXPECT_FALSE(top.Is(ErrorKind::kPermissionDenied));
  EXPECT_TRUE(top.Is(kSentinel));
  EXPECT_FALSE(top.Is(Error("sentinel", ErrorKind::kClosed)));  // same text, other identity
  EXPECT_TRUE(inner.Is(ErrorKind::kNotFound));
  ASSERT_NE(inner.As<KeyMissing>(), nullptr);
  EXPECT_EQ(Error("x").WithCause(inner).As<KeyMissing>()->key, "x");
  EXPECT_EQ(top.As<KeyMissing>(), nullptr);  // the cause was replaced by the sentinel
}

TEST(ErrorTest, VerboseListsCausesNotAlreadyInTheText) {
  Error cause("disk full");
  EXPECT_EQ(Error("write failed: disk full").WithCause(cause).Verbose(), "write failed: disk full");
  EXPECT_EQ(Error("write failed").WithCause(cause).Verbose(), "write failed\ndisk full");
}

TEST(ErrorTest, SystemErrorsReadLikeTheOperatingSystemsOwn) {
  Error e = SystemError("stat", "/opt/missing", ENOENT);
  EXPECT_EQ(e.Text(), "stat /opt/missing: no such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  EXPECT_TRUE(SystemError("open", "/root/x", EACCES).Is(ErrorKind::kPermissionDenied));
}

TEST(ResultTest, CarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail(Error("odd"));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Text(), "odd");
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

}  // namespace
}  // namespace zv
