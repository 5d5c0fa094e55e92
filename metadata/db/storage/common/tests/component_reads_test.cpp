#include "metadata/db/storage/common/components.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zv::metadata::db::storage::common {
namespace {

// A component table entry that reads by parent ids: sends its name and the
// number of reads it has made so far.
class FakeSub final : public daos::Linker, public daos::PackageSub {
 public:
  explicit FakeSub(std::string name) : name_(std::move(name)) {}
  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const daos::FieldCriteria*) override {
    return {};
  }
  void FindByPackageIdsAsync(const zv::Context& ctx, std::vector<std::int64_t>,
                             std::shared_ptr<daos::ResultChannel> results) override {
    const int n = ++reads_;
    results->Send(ctx, std::any(name_ + "#" + std::to_string(n)));
  }
  int reads() const { return reads_; }

 private:
  std::string name_;
  std::atomic<int> reads_{0};
};

// An entry that only links (no reads by parent ids).
class LinkOnly final : public daos::Linker {
 public:
  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const daos::FieldCriteria*) override {
    return {};
  }
};

struct Table {
  FakeSub a{"a"}, b{"b"}, c{"c"};
  LinkOnly link;
  std::map<int, daos::Linker*> entries{{1, &a}, {2, &b}, {3, &c}, {4, &link}};
};

// The records in the order TakeAll hands them over.
Result<std::vector<std::string>> Collect(Table& t, bool parallel, const std::vector<int>& components,
                                         int fail_at = 0) {
  const zv::Context ctx = zv::Context::Background();
  auto subs = SubsOf<daos::PackageSub>(t.entries);
  std::optional<ComponentReads<int>> reads;
  {
    FanOut fan_out;
    reads.emplace(fan_out, parallel, subs, components,
                  [ctx](daos::PackageSub* sub, std::shared_ptr<daos::ResultChannel> queue) {
                    sub->FindByPackageIdsAsync(ctx, {1}, std::move(queue));
                  });
  }
  std::vector<std::string> got;
  auto st = reads->TakeAll(ctx, [&](int component, std::any& value) -> Status {
    if (component == fail_at) return Fail(Error("take failed"));
    got.push_back(std::any_cast<std::string>(value));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return got;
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
      {"entries that only link and unknown ones are skipped", {4, 9, 2}, {"b#1"}, 1},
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
        EXPECT_EQ(unnumbered(*got), unnumbered(c.want));
      } else {
        EXPECT_EQ(*got, c.want);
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

TEST(ChannelTest, TryReceiveTakesOnlyWhatIsThere) {
  util::tasks::Channel<int> ch;
  EXPECT_FALSE(ch.TryReceive().has_value());
  ASSERT_TRUE(ch.Send(zv::Context::Background(), 7));
  EXPECT_EQ(ch.TryReceive(), std::optional<int>(7));
  EXPECT_FALSE(ch.TryReceive().has_value());
}

}  // namespace
}  // namespace zv::metadata::db::storage::common
