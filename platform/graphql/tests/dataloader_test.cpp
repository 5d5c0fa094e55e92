#include "platform/graphql/dataloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/graphql/executor.h"
#include "platform/testing/sync.h"

namespace zv::platform::graphql {
namespace {

using platform::testing::Eventually;

using Loader = BatchLoader<std::int64_t, std::int64_t>;
using Keys = std::vector<std::int64_t>;

// Records every batch and answers key * 10, or what `answer` says.
struct Recorder {
  std::mutex mu;
  std::vector<Keys> batches;
  std::vector<std::thread::id> threads;
  std::function<Result<Loader::Results>(const Keys&)> answer;

  Loader::BatchFn Fn() {
    return [this](const zv::Context&, const Keys& keys) -> Result<Loader::Results> {
      {
        std::lock_guard lk(mu);
        batches.push_back(keys);
        threads.push_back(std::this_thread::get_id());
      }
      if (answer) return answer(keys);
      Loader::Results out;
      for (auto k : keys) out.emplace_back(k * 10);
      return out;
    };
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return batches.size();
  }
};

class LoaderTest : public ::testing::Test {
 protected:
  LoaderOptions ManualOptions() {
    LoaderOptions o;
    o.clock = clock_;
    return o;
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Recorder rec_;
};

TEST_F(LoaderTest, CapacityClosesABatchAndTheWindowTheNext) {
  Loader loader(rec_.Fn(), ManualOptions());
  std::vector<Future<Result<std::int64_t>>> futures;
  for (std::int64_t k = 0; k < 201; ++k) futures.push_back(loader.Load(zv::Context::Background(), k));
  // 200 keys fill the first batch at once; the clock has not moved.
  ASSERT_TRUE(Eventually([&] { return futures[199].IsReady(); }));
  EXPECT_EQ(rec_.Count(), 1u);
  EXPECT_EQ(rec_.batches[0].size(), 200u);
  EXPECT_FALSE(futures[200].IsReady());
  clock_->Advance(std::chrono::milliseconds(15));
  EXPECT_FALSE(futures[200].IsReady());
  clock_->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return futures[200].IsReady(); }));
  ASSERT_EQ(rec_.Count(), 2u);
  EXPECT_EQ(rec_.batches[1], Keys{200});
  for (std::int64_t k = 0; k < 201; ++k) EXPECT_EQ(*futures[k].Get(), k * 10);
}

TEST_F(LoaderTest, ResultsGoByPositionAndRepeatedKeysAreLoadedOnce) {
  Loader loader(rec_.Fn(), ManualOptions());
  auto ctx = zv::Context::Background();
  std::vector<Future<Result<std::int64_t>>> futures;
  for (std::int64_t k : {5, 7, 5, 9, 7, 5}) futures.push_back(loader.Load(ctx, k));
  clock_->Advance(std::chrono::milliseconds(16));
  ASSERT_TRUE(Eventually([&] { return futures.back().IsReady(); }));
  EXPECT_EQ(rec_.batches, (std::vector<Keys>{{5, 7, 9}}));
  std::vector<std::int64_t> got;
  for (auto& f : futures) got.push_back(*f.Get());
  EXPECT_EQ(got, (Keys{50, 70, 50, 90, 70, 50}));
  // Answered keys come from the cache, with no new batch.
  EXPECT_EQ(*loader.Load(ctx, 9).Get(), 90);
  EXPECT_EQ(rec_.Count(), 1u);
}

TEST_F(LoaderTest, AFailingBatchFailsEveryKeyAndTheErrorStays) {
  struct Case {
    const char* name;
    std::function<Result<Loader::Results>(const Keys&)> answer;
    const char* error;
  } cases[] = {
      {"error", [](const Keys&) -> Result<Loader::Results> { return Fail(Error("store down")); }, "store down"},
      {"short answer", [](const Keys&) -> Result<Loader::Results> { return Loader::Results{Result<std::int64_t>(1)}; },
       "answered 1 results for 3 keys"},
      {"throws", [](const Keys&) -> Result<Loader::Results> { throw std::runtime_error("bug"); }, "bug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.answer = c.answer;
    Loader loader(rec.Fn(), ManualOptions());
    auto ctx = zv::Context::Background();
    std::vector<Future<Result<std::int64_t>>> futures;
    for (std::int64_t k : {1, 2, 3}) futures.push_back(loader.Load(ctx, k));
    clock_->Advance(std::chrono::milliseconds(16));
    for (auto& f : futures) {
      const auto& r = f.Get();
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    }
    auto again = loader.Load(ctx, 2).Get();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(rec.Count(), 1u);
  }
}

TEST_F(LoaderTest, PerKeyErrorsStayWithTheirKey) {
  rec_.answer = [](const Keys& keys) -> Result<Loader::Results> {
    Loader::Results out;
    for (auto k : keys) {
      if (k == 7) out.emplace_back(Fail(Error("cannot find package 7")));
      else out.emplace_back(k);
    }
    return out;
  };
  Loader loader(rec_.Fn(), ManualOptions());
  auto ctx = zv::Context::Background();
  auto a = loader.Load(ctx, 5), b = loader.Load(ctx, 7), c = loader.Load(ctx, 9);
  clock_->Advance(std::chrono::milliseconds(16));
  EXPECT_EQ(*a.Get(), 5);
  EXPECT_EQ(b.Get().error().Text(), "cannot find package 7");
  EXPECT_EQ(*c.Get(), 9);
}

TEST_F(LoaderTest, BatchesRunOnTheLoadersPoolWithTheOpeningContext) {
  static const zv::ContextKey<int> kWho("who");
  std::atomic<int> who{0};
  Loader loader(
      [&](const zv::Context& ctx, const Keys& keys) -> Result<Loader::Results> {
        who = *ctx.Value(kWho);
        EXPECT_NE(std::this_thread::get_id(), std::thread::id());
        return Loader::Results(keys.size(), Result<std::int64_t>(0));
      },
      ManualOptions());
  auto first = loader.Load(zv::Context::Background().WithValue(kWho, 1), 1);
  auto second = loader.Load(zv::Context::Background().WithValue(kWho, 2), 2);
  clock_->Advance(std::chrono::milliseconds(16));
  ASSERT_TRUE(first.Get().has_value());
  EXPECT_EQ(who.load(), 1);
  Recorder rec;
  {
    Loader other(rec.Fn(), ManualOptions());
    (void)other.Load(zv::Context::Background(), 3);
    clock_->Advance(std::chrono::milliseconds(16));
    ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));
  }
  EXPECT_NE(rec.threads[0], std::this_thread::get_id());
}

TEST_F(LoaderTest, ClosingTheLoaderFailsItsOpenBatch) {
  Future<Result<std::int64_t>> f;
  {
    Loader loader(rec_.Fn(), ManualOptions());
    f = loader.Load(zv::Context::Background(), 1);
  }
  ASSERT_FALSE(f.Get().has_value());
  EXPECT_EQ(f.Get().error().Kind(), ErrorKind::kCanceled);
  EXPECT_EQ(rec_.Count(), 0u);
}

// Many resolvers of one request wait on one loader; whether they block a
// pool thread or hand back a future, the request finishes.
TEST(LoaderExecutorTest, AThousandResolversOnOneLoaderFinish) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking resolvers" : "future resolvers");
    Recorder rec;
    LoaderOptions lo;
    lo.window = std::chrono::milliseconds(blocking ? 1 : 16);
    auto loader = std::make_shared<Loader>(rec.Fn(), lo);
    SchemaBuilder b("type Item { value: Int! } type Query { items: [Item!]! }");
    b.Resolve("Query", "items", [](const ResolveParams&) -> FieldResult {
      List l;
      for (int i = 0; i < 1000; ++i) l.push_back(Record{{"id", i}});
      return Value(std::move(l));
    });
    b.Resolve("Item", "value",
              Resolver{[loader, blocking](const ResolveParams& p) -> FieldResult {
                         auto f = loader->Load(p.context, p.parent.AsRecord().Get("id").AsInt());
                         auto to_value = [](const Result<std::int64_t>& r) -> Result<Value> {
                           if (!r) return Fail(r.error());
                           return Value(*r);
                         };
                         if (blocking) return to_value(f.Get());
                         return f.Then(to_value);
                       },
                       blocking});
    auto schema = b.Build();
    ASSERT_TRUE(schema.has_value());
    ExecutorOptions opts;
    opts.resolver_pool = std::make_shared<TaskPool>(4);
    Request req;
    req.query = "{ items { value } }";
    auto r = Executor(*schema, opts).Execute(req);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
    auto data = r.Data();
    const auto& items = data["items"];
    ASSERT_EQ(items.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(items[i]["value"], i * 10);
    if (!blocking) {
      EXPECT_GE(rec.Count(), 5u);
    }
  }
}

}  // namespace
}  // namespace zv::platform::graphql
