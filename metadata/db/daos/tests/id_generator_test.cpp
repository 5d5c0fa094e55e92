#include "metadata/db/daos/id_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "commons/log/testing/recording_logger.h"
#include "metadata/base/db/testing/fake_bearers.h"

namespace zv::metadata::db::storage::common {
namespace {

using commons::log::testing::RecordingLogger;

constexpr std::int64_t kT = 1600000000000;

std::int64_t TimeOf(std::int64_t id) { return (id >> 22) + kIdEpochMillis; }
std::int64_t SequenceOf(std::int64_t id) { return id & 0xFFF; }

TEST(IdGeneratorTest, LayoutOfThePartExample) {
  RecordingLogger log;
  auto gen = NewIdGeneratorWithClock(log, 5, 10, [] { return kT; });
  std::int64_t id = 0;
  for (int i = 0; i < 4; ++i) id = gen->NextId();
  EXPECT_EQ(id, 1305120710456266755);  // sequence 3
  EXPECT_EQ((id >> 12) & 0x3FF, 5);
}

TEST(IdGeneratorTest, SameMillisecondDiffersOnlyInTheSequence) {
  RecordingLogger log;
  auto gen = NewIdGeneratorWithClock(log, 1, 10, [] { return kT; });
  auto a = gen->NextId();
  auto b = gen->NextId();
  EXPECT_EQ(SequenceOf(a), 0);
  EXPECT_EQ(SequenceOf(b), 1);
  EXPECT_EQ(b - a, 1);
}

// The clock shows kT for 4097 reads and for three more while the 4097th
// call waits, then kT + 1.
TEST(IdGeneratorTest, SpentMillisecondWaitsForTheNext) {
  RecordingLogger log;
  std::int64_t reads = 0;
  auto gen = NewIdGeneratorWithClock(log, 0, 10, [&reads] { return ++reads <= 4100 ? kT : kT + 1; });
  std::int64_t id = 0;
  for (int i = 0; i < 4096; ++i) id = gen->NextId();
  EXPECT_EQ(SequenceOf(id), 4095);
  EXPECT_EQ(TimeOf(id), kT);
  id = gen->NextId();
  EXPECT_EQ(reads, 4101);
  EXPECT_EQ(TimeOf(id), kT + 1);
  EXPECT_EQ(SequenceOf(id), 0);
}

TEST(IdGeneratorTest, ClockSteppedBackRepeatsNothing) {
  RecordingLogger log;
  std::int64_t now = kT;
  auto gen = NewIdGeneratorWithClock(log, 3, 10, [&now] { return now; });
  std::vector<std::int64_t> ids{gen->NextId()};
  now = kT - 60000;  // a minute back
  for (int i = 0; i < 5000; ++i) ids.push_back(gen->NextId());  // wraps the sequence once
  now = kT + 1;
  ids.push_back(gen->NextId());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(IdGeneratorTest, SixteenThreadsGetDistinctIds) {
  RecordingLogger log;
  auto gen = NewIdGeneratorWithClock(log, 7, 10, WallClock());
  constexpr int kThreads = 16, kEach = 100000;
  std::vector<std::vector<std::int64_t>> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      per[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) per[t].push_back(gen->NextId());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::int64_t> all;
  for (const auto& p : per) all.insert(all.end(), p.begin(), p.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads) * kEach);
}

TEST(IdGeneratorTest, BadLayoutsStopTheStart) {
  const struct {
    std::int64_t node;
    std::uint8_t bits;
    const char* line;  // null: accepted
  } cases[] = {
      {0, 22, "panic numOfNodeIdBits greater than 21 (22)"},
      {1024, 10, "panic Failed to initialize IdGenerator with error: Node number must be between 0 and 1023"},
      {-1, 10, "panic Failed to initialize IdGenerator with error: Node number must be between 0 and 1023"},
      {1023, 10, nullptr},
      {0, 21, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    RecordingLogger log;
    if (c.line == nullptr) {
      EXPECT_NE(NewIdGeneratorWithClock(log, c.node, c.bits, WallClock()), nullptr);
      continue;
    }
    EXPECT_THROW(NewIdGeneratorWithClock(log, c.node, c.bits, WallClock()), commons::log::Panic);
    EXPECT_TRUE(log.Has(c.line)) << log.All();
  }
}

TEST(IdGeneratorTest, ContainerGivesTheLogger) {
  auto loggers = std::make_shared<base::db::testing::RecordingLoggerBearer>();
  AppContainer::Bearers bearers;
  bearers.logger = loggers;
  AppContainer container(zv::Context::Background(), bearers);
  auto gen = NewIdGenerator(container, 111, 10);
  EXPECT_GT(gen->NextId(), 0);
  EXPECT_EQ(loggers->Names(), std::vector<std::string>{"IdGenerator"});
}

}  // namespace
}  // namespace zv::metadata::db::storage::common
