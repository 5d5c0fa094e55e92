#include "metadata/util/tasks/tasks.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv::metadata::util::tasks {
namespace {

TEST(TasksTest, RunAllSyncStopsAtTheFirstFalseOrError) {
  const struct {
    const char* name;
    std::vector<Result<bool>> results;
    int ran;
    bool ok, flag;
  } cases[] = {
      {"all true", {true, true, true}, 3, true, true},
      {"false stops", {true, false, true}, 2, true, false},
      {"error stops", {Fail(Error("boom")), true}, 1, false, false},
      {"none", {}, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ran = 0;
    std::vector<Task> tasks;
    for (const auto& r : c.results) {
      tasks.push_back([&ran, r] {
        ++ran;
        return r;
      });
    }
    auto got = RunAllSync(zv::Context::Background(), tasks);
    EXPECT_EQ(ran, c.ran);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.flag);
    } else {
      EXPECT_EQ(got.error().Text(), "boom");
    }
  }
}

TEST(TasksTest, ValidateChanResult) {
  EXPECT_TRUE(ValidateChanResult(true, [] { return Ok(); }).has_value());
  EXPECT_EQ(ValidateChanResult(true, [] { return Status(Fail(Error("read failed"))); }).error().Text(), "read failed");
  bool applied = false;
  auto st = ValidateChanResult(false, [&] {
    applied = true;
    return Ok();
  });
  EXPECT_EQ(st.error().Text(), "channel return value is not as expected");
  EXPECT_FALSE(applied);
}

}  // namespace
}  // namespace zv::metadata::util::tasks
