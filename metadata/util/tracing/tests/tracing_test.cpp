#include "metadata/util/tracing/tracing.h"

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "metadata/common/log/log.h"

namespace zv::metadata::util::tracing {
namespace {

TEST(SpanIdsTest, Texts) {
  const struct {
    Span span;
    const char* trace_id;
    const char* context;
  } cases[] = {
      {{0, 0x4d2, 0xab, 0, 0}, "4d2", "00000000000004d2:00000000000000ab:0000000000000000:0"},
      {{0, 0xfedcba9876543210, 1, 2, 1}, "fedcba9876543210", "fedcba9876543210:0000000000000001:0000000000000002:1"},
      {{0x1, 0x2, 3, 4, 0}, "10000000000000002",
       "00000000000000010000000000000002:0000000000000003:0000000000000004:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace_id);
    auto ids = GetOpentracingSpanIdAndName(c.span);
    ASSERT_TRUE(ids.has_value()) << ids.error().Text();
    EXPECT_EQ(ids->first, c.trace_id);
    EXPECT_EQ(ids->second, c.context);
  }
  auto zero = GetOpentracingSpanIdAndName(Span{});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Text().rfind("Unexpected OpenTracing span type: ", 0), 0u);
}

TEST(StartSpanTest, ChildSharesTheTraceAndCarriesTexts) {
  NewOpentracingTracer("metadata");
  auto [root_ctx, finish_root] = StartSpanFromContext(zv::Context::Background(), "startUp");
  auto root = SpanFromContext(root_ctx);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->parent_id, 0u);
  const std::string root_trace = common::log::ExtractTraceId(root_ctx);
  EXPECT_EQ(root_trace, zv::format::Sprintf("%x", root->trace_id_low));

  auto [child_ctx, finish_child] = StartSpanFromContext(root_ctx, "step");
  auto child = SpanFromContext(child_ctx);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->trace_id_low, root->trace_id_low);
  EXPECT_EQ(child->parent_id, root->span_id);
  EXPECT_NE(child->span_id, root->span_id);
  EXPECT_EQ(common::log::ExtractTraceId(child_ctx), root_trace);
  const std::string* uber = child_ctx.Value(common::log::kUberTraceIdKey);
  ASSERT_NE(uber, nullptr);
  EXPECT_EQ(*uber, GetOpentracingSpanIdAndName(*child)->second);
  finish_child();
  finish_root();

  // A fresh root starts another trace.
  auto [other_ctx, finish_other] = StartSpanFromContext(zv::Context::Background(), "job");
  EXPECT_NE(common::log::ExtractTraceId(other_ctx), root_trace);
  finish_other();
}

}  // namespace
}  // namespace zv::metadata::util::tracing
