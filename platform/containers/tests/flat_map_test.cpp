#include "platform/containers/flat_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zv::platform::containers {
namespace {

using ::testing::ElementsAreArray;
using Map = FlatMap<int, std::string>;
using Entries = std::vector<std::pair<int, std::string>>;

Entries EntriesOf(const Map& m) { return Entries(m.begin(), m.end()); }
template <class M>
Entries EntriesOfStd(const M& m) {
  return Entries(m.begin(), m.end());
}

// One step of a sequence run on a FlatMap and on a std::map alike.
struct Step {
  enum Kind { kTryEmplace, kInsert, kInsertOrAssign, kIndex, kErase } kind;
  int key;
  std::string value;
};

TEST(FlatMapTest, BehavesAsStdMap) {
  using S = Step;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"ascending", {{S::kTryEmplace, 1, "a"}, {S::kTryEmplace, 2, "b"}, {S::kTryEmplace, 3, "c"}}},
      {"descending", {{S::kTryEmplace, 3, "c"}, {S::kTryEmplace, 2, "b"}, {S::kTryEmplace, 1, "a"}}},
      {"middle", {{S::kInsert, 1, "a"}, {S::kInsert, 5, "e"}, {S::kInsert, 3, "c"}, {S::kInsert, 4, "d"}}},
      {"a repeated try_emplace or insert keeps the first",
       {{S::kTryEmplace, 2, "first"}, {S::kTryEmplace, 2, "second"}, {S::kInsert, 2, "third"}}},
      {"insert_or_assign replaces",
       {{S::kInsertOrAssign, 2, "old"}, {S::kInsertOrAssign, 1, "a"}, {S::kInsertOrAssign, 2, "new"}}},
      {"operator[] adds empty and assigns", {{S::kIndex, 4, ""}, {S::kIndex, 2, "two"}, {S::kIndex, 4, "four"}}},
      {"erase first, middle, last and missing",
       {{S::kInsert, 1, "a"},
        {S::kInsert, 2, "b"},
        {S::kInsert, 3, "c"},
        {S::kInsert, 4, "d"},
        {S::kErase, 2, ""},
        {S::kErase, 1, ""},
        {S::kErase, 4, ""},
        {S::kErase, 9, ""}}},
      {"erase then add back", {{S::kInsert, 1, "a"}, {S::kErase, 1, ""}, {S::kInsert, 1, "again"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map flat;
    std::map<int, std::string> want;
    for (const auto& s : c.steps) {
      switch (s.kind) {
        case Step::kTryEmplace: {
          auto [it, added] = flat.try_emplace(s.key, s.value);
          auto [wit, wadded] = want.try_emplace(s.key, s.value);
          EXPECT_EQ(added, wadded);
          EXPECT_EQ(it->second, wit->second);
          break;
        }
        case Step::kInsert: {
          auto [it, added] = flat.insert({s.key, s.value});
          EXPECT_EQ(added, want.insert({s.key, s.value}).second);
          EXPECT_EQ(it->first, s.key);
          break;
        }
        case Step::kInsertOrAssign:
          EXPECT_EQ(flat.insert_or_assign(s.key, s.value).second, want.insert_or_assign(s.key, s.value).second);
          break;
        case Step::kIndex:
          flat[s.key] = s.value;
          want[s.key] = s.value;
          break;
        case Step::kErase:
          EXPECT_EQ(flat.erase(s.key), want.erase(s.key));
          break;
      }
    }
    EXPECT_EQ(EntriesOf(flat), EntriesOfStd(want));
    EXPECT_EQ(flat.size(), want.size());
    EXPECT_EQ(flat.empty(), want.empty());
    for (int key = 0; key <= 10; ++key) {
      SCOPED_TRACE(key);
      EXPECT_EQ(flat.count(key), want.count(key));
      EXPECT_EQ(flat.contains(key), want.contains(key));
      EXPECT_EQ(flat.find(key) == flat.end(), want.find(key) == want.end());
      auto lb = flat.lower_bound(key);
      auto wlb = want.lower_bound(key);
      EXPECT_EQ(lb == flat.end() ? -1 : lb->first, wlb == want.end() ? -1 : wlb->first);
      auto ub = flat.upper_bound(key);
      auto wub = want.upper_bound(key);
      EXPECT_EQ(ub == flat.end() ? -1 : ub->first, wub == want.end() ? -1 : wub->first);
      if (want.contains(key)) {
        EXPECT_EQ(flat.at(key), want.at(key));
        EXPECT_EQ(flat.find(key)->second, want.at(key));
      } else {
        EXPECT_THROW((void)flat.at(key), std::out_of_range);
      }
    }
  }
}

TEST(FlatMapTest, InitializerListKeepsTheFirstOfAKeyAndEraseByIterator) {
  Map m = {{3, "c"}, {1, "a"}, {3, "again"}, {2, "b"}};
  EXPECT_EQ(EntriesOf(m), (Entries{{1, "a"}, {2, "b"}, {3, "c"}}));
  auto next = m.erase(m.find(2));
  ASSERT_NE(next, m.end());
  EXPECT_EQ(next->first, 3);
  m.erase(m.begin(), m.end());
  EXPECT_TRUE(m.empty());
  const Map& cm = m;
  EXPECT_EQ(cm.find(1), cm.end());
  EXPECT_THROW((void)cm.at(1), std::out_of_range);
}

TEST(FlatMapTest, AppenderSortsInAndTheLastOfAKeyWins) {
  const struct {
    const char* name;
    Entries before;
    Entries appended;
    Entries want;
  } cases[] = {
      {"empty", {}, {}, {}},
      {"in order into an empty map", {}, {{1, "a"}, {2, "b"}, {5, "e"}}, {{1, "a"}, {2, "b"}, {5, "e"}}},
      {"in order past the last key", {{1, "a"}}, {{2, "b"}, {3, "c"}}, {{1, "a"}, {2, "b"}, {3, "c"}}},
      {"reversed", {}, {{3, "c"}, {2, "b"}, {1, "a"}}, {{1, "a"}, {2, "b"}, {3, "c"}}},
      {"shuffled between held keys",
       {{2, "b"}, {6, "f"}},
       {{5, "e"}, {1, "a"}, {7, "g"}, {3, "c"}},
       {{1, "a"}, {2, "b"}, {3, "c"}, {5, "e"}, {6, "f"}, {7, "g"}}},
      {"a repeat in the appended run", {}, {{1, "old"}, {2, "b"}, {1, "new"}}, {{1, "new"}, {2, "b"}}},
      {"adjacent repeats", {}, {{1, "x"}, {1, "y"}, {1, "z"}}, {{1, "z"}}},
      {"replaces a held entry", {{1, "a"}, {2, "old"}}, {{2, "new"}}, {{1, "a"}, {2, "new"}}},
      {"replaces held entries out of order",
       {{1, "old1"}, {3, "old3"}, {5, "five"}},
       {{3, "new3"}, {0, "zero"}, {1, "new1"}},
       {{0, "zero"}, {1, "new1"}, {3, "new3"}, {5, "five"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map m;
    for (const auto& [k, v] : c.before) m.insert({k, v});
    {
      Map::Appender a(m);
      a.Reserve(c.appended.size());
      for (const auto& [k, v] : c.appended) EXPECT_EQ(a.Append(k, v), v);
    }  // finished by the appender's end
    EXPECT_THAT(EntriesOf(m), ElementsAreArray(c.want));
  }
}

TEST(FlatMapTest, AppenderDiscardsOnlyItsOwnRunAndRunsAgainAfterFinish) {
  Map m = {{1, "a"}, {9, "i"}};
  Map::Appender a(m);
  a.Append(5, "dropped");
  a.Append(3, "dropped");
  a.Discard();
  EXPECT_EQ(EntriesOf(m), (Entries{{1, "a"}, {9, "i"}}));
  a.Append(4, "d");
  a.Finish();
  EXPECT_EQ(EntriesOf(m), (Entries{{1, "a"}, {4, "d"}, {9, "i"}}));
  a.Append(2, "b");
  a.Discard();  // the new run only
  a.Append(10, "j");
  a.Finish();
  EXPECT_EQ(EntriesOf(m), (Entries{{1, "a"}, {4, "d"}, {9, "i"}, {10, "j"}}));
}

TEST(FlatMapTest, AppenderReserveAtLeastDoubles) {
  FlatMap<int, int> m;
  FlatMap<int, int>::Appender a(m);
  a.Reserve(10);
  EXPECT_GE(m.capacity(), 10u);
  for (int i = 0; i < 10; ++i) a.Append(i, i);
  const auto before = m.capacity();
  a.Reserve(1);
  EXPECT_GE(m.capacity(), 2 * before);
  const auto grown = m.capacity();
  a.Reserve(1);  // room enough already
  EXPECT_EQ(m.capacity(), grown);
}

}  // namespace
}  // namespace zv::platform::containers
