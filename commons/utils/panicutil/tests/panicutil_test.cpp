#include "commons/utils/panicutil/panicutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zv::commons::utils::panicutil {
namespace {

TEST(DoOrPanicWithMessageTest, WritesTheMessageAndUnwindsToTheProgramsStatus) {
  struct Case {
    std::string message;
    std::string cause;
    std::string written;
  };
  const Case cases[] = {
      {"could not start application, failed to join Access service", "refused",
       "could not start application, failed to join Access service: refused\n"},
      {"", "cannot write service id", "cannot write service id\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    bool unwound = false;
    testing::internal::CaptureStderr();
    const int status = ExitStatusOf([&] {
      struct Owner {
        bool& unwound;
        ~Owner() { unwound = true; }
      } owner{unwound};
      DoOrPanicWithMessage(c.message, [&] { return zv::Fail(zv::Error(c.cause)); });
      ADD_FAILURE() << "went on after a failed step";
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(unwound) << "owners on the way are destroyed";
  }
}

TEST(DoOrPanicWithMessageTest, ASucceedingStepGoesOnAndWritesNothing) {
  testing::internal::CaptureStderr();
  int steps = 0;
  EXPECT_EQ(ExitStatusOf([&] {
              DoOrPanicWithMessage("fine", [&] {
                ++steps;
                return zv::Ok();
              });
              ++steps;
            }),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(steps, 2);
}

// A failed step ends the context, stops what started, then joins the tasks
// (which wait for that end), and the failure goes on to main; a start that
// succeeds leaves all of it running.
TEST(StartOrStopTest, AFailedStepStopsWhatRunsBeforeGoingOn) {
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "a step fails" : "every step succeeds");
    auto tasks = std::make_shared<zv::TaskOwner>();
    auto [ctx, cancel] = zv::WithCancel(zv::WithTaskOwner(zv::Context::Background(), tasks));
    std::vector<std::string> order;
    auto run = [&] {
      StartOrStop(
          [&] {
            zv::Go(ctx, [ctx = ctx] { ctx.Wait(); });
            order.push_back("started");
            if (fails) {
              testing::internal::CaptureStderr();
              DoOrPanicWithMessage("could not start application", [] { return zv::Fail(zv::Error("refused")); });
              testing::internal::GetCapturedStderr();
            }
          },
          [&] {
            order.push_back("cancel");
            cancel();
          },
          [&] { order.push_back(tasks->Pending() == 1 ? "stop" : "stop after the join"); }, *tasks);
    };
    EXPECT_EQ(ExitStatusOf(run), fails ? 2 : 0);
    const std::vector<std::string> want =
        fails ? std::vector<std::string>{"started", "cancel", "stop"} : std::vector<std::string>{"started"};
    EXPECT_EQ(order, want);
    EXPECT_EQ(tasks->Pending(), fails ? 0u : 1u);
    cancel();
    tasks->Join();
  }
}

TEST(DoOrPanicWithMessageTest, OtherExceptionsAreNotTakenForAFailedStart) {
  EXPECT_THROW(ExitStatusOf([] { throw std::logic_error("bug"); }), std::logic_error);
}

}  // namespace
}  // namespace zv::commons::utils::panicutil
