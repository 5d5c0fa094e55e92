#include "platform/tracing/span.h"

#include <gtest/gtest.h>

namespace zv::platform::tracing {
namespace {

TEST(SpanContextText, PrintsHexWithoutLeadingZeros) {
  struct Case {
    SpanContext sc;
    std::string text;
    std::string trace;
    std::string padded;
  };
  const Case cases[] = {
      {{0, 0x1a2b3c, 0x10, 0, 0}, "1a2b3c:10:0:0", "1a2b3c", "00000000001a2b3c:0000000000000010:0000000000000000:0"},
      {{0x1, 0xab, 0x2, 0x3, 1}, "100000000000000ab:2:3:1", "100000000000000ab",
       "000000000000000100000000000000ab:0000000000000002:0000000000000003:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sc.String(), c.text);
    EXPECT_EQ(c.sc.PaddedString(), c.padded);
    EXPECT_EQ(c.sc.TraceIdText(), c.trace);
    auto parsed = ParseSpanContext(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->String(), c.text);
  }
}

TEST(ParseSpanContext, RefusesMalformedOrZeroIds) {
  for (std::string_view text : {"", "abc", "1:2:3", "1:2:3:4:5", "0:1:0:0", "1:0:0:0", "xyz:1:0:0", "1:1:0:100",
                                "11111111111111111111111111111111a:1:0:0"}) {
    EXPECT_FALSE(ParseSpanContext(text)) << text;
  }
}

TEST(NewSpan, StartsTraceOrContinuesParent) {
  SpanContext root = NewSpan(std::nullopt);
  EXPECT_TRUE(root.IsValid());
  EXPECT_EQ(root.parent_id, 0u);
  EXPECT_EQ(root.flags, 0);

  SpanContext child = NewSpan(root);
  EXPECT_EQ(child.trace_id_low, root.trace_id_low);
  EXPECT_EQ(child.parent_id, root.span_id);
  EXPECT_NE(child.span_id, root.span_id);
}

TEST(SpanInContext, RoundTrips) {
  auto ctx = zv::Context::Background();
  EXPECT_FALSE(SpanFromContext(ctx));
  SpanContext sc = NewSpan(std::nullopt);
  auto with = ContextWithSpan(ctx, sc);
  ASSERT_TRUE(SpanFromContext(with));
  EXPECT_EQ(SpanFromContext(with)->String(), sc.String());
}

}  // namespace
}  // namespace zv::platform::tracing
