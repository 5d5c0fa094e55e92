#include "metadata/db/storage/common/components.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::metadata::db::storage::common {
namespace {

// What the fake reads send: a name and the number of reads made so far.
struct Named {
  std::string name;
  std::optional<Error> Err;
};

// A component that reads by parent ids: sends its name and the number of
// reads it has made so far.
class FakeSub final : public daos::PackageSub<Named> {
 public:
  explicit FakeSub(std::string name) : name_(std::move(name)) {}
  void FindByPackageIdsAsync(const zv::Context& ctx, std::vector<std::int64_t>,
                             std::shared_ptr<daos::ResultChannel<Named>> results) override {
    const int n = ++reads_;
    results->Send(ctx, Named{name_ + "#" + std::to_string(n), std::nullopt});
  }
  int reads() const { return reads_; }

 private:
  std::string name_;
  std::atomic<int> reads_{0};
};

// A record of another type: the number of ids read, by id.
struct Counted {
  std::map<std::int64_t, int> Stats;
  std::optional<Error> Err;
};

// A read of that type, kept through a field of its own.
class CountSub final : public daos::PackageSub<Counted> {
 public:
  void FindByPackageIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                             std::shared_ptr<daos::ResultChannel<Counted>> results) override {
    Counted r;
    for (auto id : ids) r.Stats[id] = static_cast<int>(ids.size());
    if (fail) r.Err = Error("count failed");
    results->Send(ctx, std::move(r));
  }
  bool fail = false;
};

// A read that never sends: its record is missing.
class SilentSub final : public daos::PackageSub<Named> {
 public:
  void FindByPackageIdsAsync(const zv::Context&, std::vector<std::int64_t>,
                             std::shared_ptr<daos::ResultChannel<Named>>) override {}
};

// The call's record: the names in the order they were kept, and the counts.
struct Into {
  std::vector<std::string> got;
  std::map<std::int64_t, int> counts;
};

struct Table {
  FakeSub a{"a"}, b{"b"}, c{"c"};
  CountSub count;
  SilentSub silent;
  ComponentTable<int, Into> table;
  int fail_at = 0;

  Table() {
    for (auto [component, sub] : {std::pair{1, &a}, std::pair{2, &b}, std::pair{3, &c}}) {
      table.Read(component, sub, [this, component](Named& r, Into& into) -> Status {
        if (component == fail_at) return Fail(Error("take failed"));
        into.got.push_back(r.name);
        return Ok();
      });
    }
    // 4 is known for joins only, so it is not bound; 5 is refused.
    table.Refuse(5, Error("component 5 is not read"));
    table.Read(6, &count, &Counted::Stats, &Into::counts);
    table.Read(7, &silent, [](Named&, Into&) { return Ok(); });
  }
};

// The records in the order TakeAll hands them over.
Result<Into> Collect(Table& t, bool parallel, const std::vector<int>& components, int fail_at = 0) {
  const zv::Context ctx = zv::Context::Background();
  t.fail_at = fail_at;
  std::optional<ComponentReads<int, Into>> reads;
  {
    FanOut fan_out;
    reads.emplace(parallel ? &fan_out : nullptr, t.table, components, ctx, std::vector<std::int64_t>{1, 2});
  }
  Into into;
  auto st = reads->TakeAll(ctx, into);
  if (!st) return Fail(st.error());
  return into;
}

TEST(ComponentReadsTest, SequentialAndParallelHandOverTheSameRecords) {
  struct Case {
    const char* name;
    std::vector<int> components;
    std::vector<std::string> want;  // in component order
    int reads;
  };
  const std::vector<Case> cases = {
      {"listed order is not the order of hand-over", {3, 1, 2}, {"a#1", "b#1", "c#1"}, 3},
      {"a component listed twice keeps its second record", {2, 1, 2}, {"a#1", "b#2"}, 3},
      {"components not bound and unknown ones are skipped", {4, 9, 2}, {"b#1"}, 1},
      {"nothing listed", {}, {}, 0},
  };
  // Parallel reads of one component finish in any order: their records are
  // compared without the read's number.
  auto unnumbered = [](std::vector<std::string> records) {
    for (auto& r : records) r = r.substr(0, r.find('#'));
    return records;
  };
  for (const auto& c : cases) {
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (parallel ? " (parallel)" : " (sequential)"));
      Table t;
      auto got = Collect(t, parallel, c.components);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      if (parallel) {
        EXPECT_EQ(unnumbered(got->got), unnumbered(c.want));
      } else {
        EXPECT_EQ(got->got, c.want);
      }
      EXPECT_EQ(t.a.reads() + t.b.reads() + t.c.reads(), c.reads);
    }
  }
}

TEST(ComponentReadsTest, EveryReadRunsAndTheFirstFailedTakeStops) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    Table t;
    auto got = Collect(t, parallel, {1, 2, 3}, /*fail_at=*/2);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "take failed");
    EXPECT_EQ(t.a.reads() + t.b.reads() + t.c.reads(), 3);
  }
}

TEST(ComponentReadsTest, TypedFieldsRefusalsAndMissingRecords) {
  struct Case {
    const char* name;
    std::vector<int> components;
    bool count_fails;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"a record kept through its field", {6, 1}, false, ""},
      {"a failed read is its take's error", {1, 6}, true, "count failed"},
      {"a refused component fails in component order", {5, 1, 2}, false, "component 5 is not read"},
  };
  for (const auto& c : cases) {
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (parallel ? " (parallel)" : " (sequential)"));
      Table t;
      t.count.fail = c.count_fails;
      auto got = Collect(t, parallel, c.components);
      if (!c.error.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), c.error);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->counts, (std::map<std::int64_t, int>{{1, 2}, {2, 2}}));
      EXPECT_EQ(got->got, std::vector<std::string>{"a#1"});
    }
  }
}

TEST(ComponentReadsTest, ASequentialReadThatSendsNothingIsMissing) {
  Table t;
  auto got = Collect(t, false, {7});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "channel return value is not as expected");
}

TEST(ChannelTest, TryReceiveTakesOnlyWhatIsThere) {
  util::tasks::Channel<int> ch;
  EXPECT_FALSE(ch.TryReceive().has_value());
  ASSERT_TRUE(ch.Send(zv::Context::Background(), 7));
  EXPECT_EQ(ch.TryReceive(), std::optional<int>(7));
  EXPECT_FALSE(ch.TryReceive().has_value());
}

}  // namespace
}  // namespace zv::metadata::db::storage::common
