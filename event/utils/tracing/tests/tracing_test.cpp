#include "event/utils/tracing/tracing.h"

#include <gtest/gtest.h>

#include "commons/log/logger.h"

namespace zv::event::utils::tracing {
namespace {

TEST(TracingTest, SpansCarryTheirTextsAndChildrenKeepTheTrace) {
  auto tracer = NewTracer("zvev", commons::log::NilLogger());
  auto [ctx, finish] = tracer->StartSpanFromContext(zv::Context::Background(), "startUp");
  const std::string* id = ctx.Value(kTraceIdKey);
  const std::string* header = ctx.Value(kUberTraceIdKey);
  ASSERT_NE(id, nullptr);
  ASSERT_NE(header, nullptr);
  const auto span = platform::tracing::SpanFromContext(ctx);
  EXPECT_EQ(*id, span->TraceIdText());
  EXPECT_EQ(*header, span->PaddedString());
  EXPECT_EQ(header->size(), 16u + 1 + 16 + 1 + 16 + 1 + 1);
  EXPECT_TRUE(header->ends_with(":0000000000000000:0")) << "a root span has no parent";

  auto [child, finish_child] = tracer->StartSpanFromContext(ctx, "job");
  EXPECT_EQ(*child.Value(kTraceIdKey), *id);
  EXPECT_NE(*child.Value(kUberTraceIdKey), *header);
  finish_child();
  finish();
  EXPECT_TRUE(tracer->Close());
}

TEST(TracingTest, AContextWithoutSpanGivesTwoEmptyTexts) {
  auto texts = GetOpentracingSpanIdAndName(zv::Context::Background());
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->first, "");
  EXPECT_EQ(texts->second, "");
}

}  // namespace
}  // namespace zv::event::utils::tracing
