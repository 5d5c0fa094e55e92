#include "event/appcontext/appcontext.h"

#include <gtest/gtest.h>

#include "platform/context/tasks.h"

namespace zv::event::appcontext {
namespace {

inline const zv::ContextKey<int> kStart{"start"};

class FailingTracer final : public utils::tracing::Tracer {
 public:
  Status Close() override { return Fail(Error("tracer: 100% broken")); }
  std::pair<zv::Context, utils::tracing::SpanCloseFunction> StartSpanFromContext(const zv::Context& ctx,
                                                                                 const std::string&) override {
    return {ctx, [] {}};
  }
};

TEST(AppContextTest, CloseEndsTasksAndGathersCloseErrors) {
  auto owner = std::make_shared<zv::TaskOwner>();
  const auto parent = zv::WithTaskOwner(zv::Context::Background(), owner).WithValue(kStart, 7);
  commons::log::LoggerConfig lc;
  auto ctx = Create(parent, nullptr, nullptr, nullptr, std::make_shared<FailingTracer>(),
                    commons::log::InitLoggerFactory(lc, nullptr));
  EXPECT_EQ(*ctx->Inner().Value(kStart), 7) << "the parent's values are the context's";
  EXPECT_EQ(ctx->AccessClient(), nullptr);
  zv::Go(ctx->Inner(), [c = ctx->Inner()] { c.Wait(); });
  auto st = ctx->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Context close error(s): tracer: 100% broken");
  EXPECT_TRUE(ctx->Inner().Done());
  owner->Join();  // the task saw the end
}

TEST(AppContextTest, CloseWithoutFailuresGivesNoError) {
  commons::log::LoggerConfig lc;
  auto ctx = Create(zv::Context::Background(), nullptr, nullptr, nullptr,
                    utils::tracing::NewTracer("zvev", nullptr), commons::log::InitLoggerFactory(lc, nullptr));
  EXPECT_TRUE(ctx->Close());
  EXPECT_TRUE(ctx->Inner().Err().has_value());
}

}  // namespace
}  // namespace zv::event::appcontext
