#include "router/utils/tracing/tracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "router/utils/tracing/testing/capture.h"

namespace zv::router::utils::tracing {
namespace {

using namespace platform::tracing;

using ::testing::HasSubstr;
using ::testing::SizeIs;

const zv::ContextKey<std::string> kOther{"other"};

TEST(AddTraceIdHeader, UsesTheContextSpanOrAFreshTrace) {
  const SpanContext work = NewSpan(std::nullopt);
  SpanContext invalid;  // no ids, as a foreign tracer's span reads
  struct Case {
    const char* name;
    zv::Context ctx;
    bool keeps_work_span;
    const char* logged;  // a line expected once, or null
  };
  const Case cases[] = {
      {"span", ContextWithSpan(zv::Context::Background(), work), true, nullptr},
      {"none", zv::Context::Background(), false, "Did not find TraceId in the request, generated a new one"},
      {"invalid", ContextWithSpan(zv::Context::Background(), invalid), false,
       "Trace id span is invalid (jaeger) when processing context: 0:0:0:0"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    platform::http::ClientRequest req;
    req.url = "http://127.0.0.1:1/x";
    req.headers.Set(kTraceHeader, "caller-value");
    AddTraceIdHeader(c.ctx, req);
    const auto values = req.headers.Values(kTraceHeader);
    ASSERT_THAT(values, SizeIs(1)) << c.name;
    if (c.keeps_work_span) {
      EXPECT_EQ(values[0], work.String());
      EXPECT_THAT(logs.With("Did not find TraceId"), SizeIs(0));
      continue;
    }
    auto fresh = ParseSpanContext(values[0]);
    ASSERT_TRUE(fresh) << c.name << ": " << values[0];
    EXPECT_EQ(fresh->flags, 0) << c.name;
    EXPECT_EQ(fresh->parent_id, 0u) << c.name;
    EXPECT_NE(fresh->TraceIdText(), work.TraceIdText());
    ASSERT_THAT(logs.With(c.logged), SizeIs(1)) << c.name;
    const auto generated = logs.With("Did not find TraceId");
    ASSERT_THAT(generated, SizeIs(1)) << c.name;
    EXPECT_THAT(generated[0], HasSubstr("traceId '" + values[0] + "' - URL 'http://127.0.0.1:1/x'"));
  }
}

TEST(StartTraceContext, BeginsANewTraceKeepingTheRest) {
  LogCapture logs;
  const SpanContext old = NewSpan(std::nullopt);
  auto [parent, cancel] = zv::WithCancel(ContextWithSpan(zv::Context::Background(), old).WithValue(kOther, std::string("v")));
  const zv::Context ctx = StartTraceContext(parent, "Ping Request");
  auto span = SpanFromContext(ctx);
  ASSERT_TRUE(span);
  EXPECT_TRUE(span->IsValid());
  EXPECT_EQ(span->parent_id, 0u);
  EXPECT_NE(span->TraceIdText(), old.TraceIdText());
  ASSERT_NE(ctx.Value(kOther), nullptr);
  EXPECT_EQ(*ctx.Value(kOther), "v");
  // The beginning is logged under the new trace id.
  const auto begun = logs.With("Beginning of trace id for operation: Ping Request");
  ASSERT_THAT(begun, SizeIs(1));
  EXPECT_THAT(begun[0], HasSubstr("[" + span->TraceIdText()));
  cancel();
  EXPECT_TRUE(ctx.Err().has_value());
}

TEST(NewContextWithSpan, DetachesFromCancellationAndValues) {
  const SpanContext work = NewSpan(std::nullopt);
  auto [parent, cancel] = zv::WithCancel(ContextWithSpan(zv::Context::Background(), work).WithValue(kOther, std::string("v")));
  cancel();
  const zv::Context detached = NewContextWithSpan(parent);
  EXPECT_FALSE(detached.Err().has_value());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(detached.Value(kOther), nullptr);
  ASSERT_TRUE(SpanFromContext(detached));
  EXPECT_EQ(SpanFromContext(detached)->String(), work.String());

  EXPECT_FALSE(SpanFromContext(NewContextWithSpan(zv::Context::Background())));
}

}  // namespace
}  // namespace zv::router::utils::tracing
