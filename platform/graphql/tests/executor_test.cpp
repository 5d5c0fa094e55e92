#include "platform/graphql/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <fmt/format.h>
#include <thread>

#include "platform/testing/sync.h"

namespace zv::platform::graphql {
namespace {

using platform::testing::Eventually;

using Clock = std::chrono::steady_clock;

// An endless chain of nodes.
struct Chain : Object {
  std::optional<Value> Member(std::string_view name) const override {
    if (name == "name") return Value("n");
    return std::nullopt;
  }
};

std::shared_ptr<const Schema> ChainSchema() {
  SchemaBuilder b("type Node { child: Node name: String } type Query { root: Node }");
  auto node = [](const ResolveParams&) -> FieldResult {
    return Value(std::shared_ptr<const Object>(std::make_shared<Chain>()));
  };
  b.Resolve("Query", "root", node);
  b.Resolve("Node", "child", node);
  auto s = b.Build();
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return *s;
}

// A query `depth` fields deep; with `fragments`, each level below the root
// sits in a fragment of its own.
std::string DeepQuery(int depth, bool fragments) {
  if (!fragments) {
    std::string q = "{ root { ";
    for (int i = 0; i < depth - 2; ++i) q += "child { ";
    q += "name";
    for (int i = 0; i < depth - 1; ++i) q += " }";
    return q + " }";
  }
  std::string q = "{ root { ...F0 } }";
  for (int i = 0; i < depth - 2; ++i) q += fmt::format(" fragment F{} on Node {{ child {{ ...F{} }} }}", i, i + 1);
  return q + fmt::format(" fragment F{} on Node {{ name }}", depth - 2);
}

TEST(ExecutorTest, DepthIsCountedThroughFragments) {
  Executor exec(ChainSchema(), {});
  struct Case {
    int depth;
    bool fragments;
    bool refused;
  } cases[] = {{20, false, false}, {21, false, true}, {20, true, false}, {21, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("depth {} fragments {}", c.depth, c.fragments));
    std::string q = DeepQuery(c.depth, c.fragments);
    Request req;
    req.query = q;
    auto r = exec.Execute(req);
    EXPECT_EQ(!r.HasData(), c.refused) << r.ToJson().dump();
    if (c.refused) {
      ASSERT_EQ(r.errors.size(), 1u);
      EXPECT_NE(r.errors[0].message.find("maximum depth of 20"), std::string::npos);
    }
  }
  ExecutorOptions deeper;
  deeper.validation.max_depth = 30;
  Request req;
  std::string q = DeepQuery(25, true);
  req.query = q;
  EXPECT_TRUE(Executor(ChainSchema(), deeper).Execute(req).HasData());
}

TEST(ExecutorTest, MergeChecksHaveABudget) {
  // Every selection set below spreads one fragment of many fields.
  std::string q = "{ root { ...F child { ...F child { ...F } } } } fragment F on Node { ";
  for (int i = 0; i < 50; ++i) q += fmt::format("a{}: name ", i);
  q += "}";
  ExecutorOptions tight;
  tight.validation.max_merge_work = 100;
  Request req;
  req.query = q;
  auto refused = Executor(ChainSchema(), tight).Execute(req);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0].message, "The document is too complex to validate.");
  EXPECT_TRUE(Executor(ChainSchema(), {}).Execute(req).errors.empty());
}

TEST(ExecutorTest, HostileDocumentsAreRefusedWithoutCrashing) {
  Executor exec(ChainSchema(), {});
  std::string nested = "{ root { ";
  for (int i = 0; i < 100000; ++i) nested += "child { ";
  nested += "name" + std::string(100001, '}') + " }";
  // Each fragment spreads the next one twice: expanded, 2^40 fields.
  std::string wide = "{ root { ...F0 } }";
  for (int i = 0; i < 40; ++i) wide += fmt::format(" fragment F{} on Node {{ name ...F{} ...F{} }}", i, i + 1, i + 1);
  wide += " fragment F40 on Node { name }";
  // A chain of fragments longer than the checks may follow.
  std::string chain = "{ root { ...F0 } }";
  for (int i = 0; i < 5000; ++i) chain += fmt::format(" fragment F{} on Node {{ ...F{} }}", i, i + 1);
  chain += " fragment F5000 on Node { name }";
  const std::string cases[] = {
      nested,
      "{ root { ...A } } fragment A on Node { child { ...B } } fragment B on Node { ...A }",
      wide,
      chain,
  };
  for (const auto& q : cases) {
    SCOPED_TRACE(q.substr(0, 60));
    Request req;
    req.query = q;
    auto r = exec.Execute(req);
    if (&q == &cases[2]) {
      // Legal, and cheap: the repeated spreads collapse into one field.
      EXPECT_EQ(r.ToJson().dump(), R"({"data":{"root":{"name":"n"}}})");
      continue;
    }
    EXPECT_FALSE(r.HasData());
    EXPECT_FALSE(r.errors.empty());
  }
}

// A typed error a caller looks for when it redacts answers.
struct CallerFault : ErrorDetail {};

TEST(ExecutorTest, FieldErrorsKeepTheResolversErrorWithPathAndLocations) {
  SchemaBuilder b("type Query { a(n: Int): Int b: Int! }");
  b.Resolve("Query", "a", [](const ResolveParams& p) -> FieldResult {
    if (p.args.Get("n").IsNull()) return Error("bad filter").WithDetail(std::make_shared<CallerFault>());
    return Error("store down");
  });
  b.Resolve("Query", "b", [](const ResolveParams&) -> FieldResult { return Value(1); });
  auto schema = b.Build();
  ASSERT_TRUE(schema.has_value());
  Request req;
  req.query = "{ b\n  x: a\n  y: a(n: 1) }";
  auto r = Executor(*schema, {}).Execute(req);
  ASSERT_EQ(r.errors.size(), 2u);
  ASSERT_TRUE(r.errors[0].cause.has_value());
  EXPECT_NE(r.errors[0].cause->As<CallerFault>(), nullptr);
  EXPECT_EQ(r.errors[0].ToJson().dump(), R"({"message":"bad filter","locations":[{"line":2,"column":3}],"path":["x"]})");
  ASSERT_TRUE(r.errors[1].cause.has_value());
  EXPECT_EQ(r.errors[1].cause->As<CallerFault>(), nullptr);
  EXPECT_EQ(r.Data().dump(), R"({"b":1,"x":null,"y":null})");
}

// A tree of nodes of any width, to show what the budget of a request bounds.
class BudgetTest : public ::testing::Test {
 protected:
  BudgetTest() {
    SchemaBuilder b(R"(
      type Node { id: Int! text(size: Int!): String children(n: Int!): [Node!]! fail: Int slow: Int }
      type Query { node: Node }
    )");
    b.Resolve("Query", "node", [](const ResolveParams&) -> FieldResult { return Value(Record{{"id", 0}}); });
    b.Resolve("Node", "text", [](const ResolveParams& p) -> FieldResult {
      return Value(std::string(static_cast<std::size_t>(p.args.Get("size").AsInt()), 'x'));
    });
    b.Resolve("Node", "children", [this](const ResolveParams& p) -> FieldResult {
      ++children_calls_;
      List l;
      for (std::int64_t i = 0; i < p.args.Get("n").AsInt(); ++i) l.push_back(Record{{"id", i}});
      return Value(std::move(l));
    });
    b.Resolve("Node", "fail", [](const ResolveParams&) -> FieldResult { return Error("no such value"); });
    b.Resolve("Node", "slow", Resolver{[this](const ResolveParams&) -> FieldResult {
                                         std::unique_lock lk(mu_);
                                         ++slow_calls_;
                                         cv_.wait(lk, [&] { return open_; });
                                         return Value(1);
                                       },
                                       true});
    auto s = b.Build();
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    schema_ = *s;
  }

  Response Run(const std::string& query, ResultBudget budget, std::shared_ptr<TaskPool> pool = nullptr) {
    ExecutorOptions o;
    o.budget = budget;
    o.resolver_pool = std::move(pool);
    Request req;
    req.query = query;
    return Executor(schema_, o).Execute(req);
  }

  static const BudgetExceeded* Refusal(const Response& r) {
    if (r.HasData() || r.errors.size() != 1 || !r.errors[0].cause) return nullptr;
    return r.errors[0].cause->As<BudgetExceeded>();
  }

  std::shared_ptr<const Schema> schema_;
  std::atomic<int> children_calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
  int slow_calls_ = 0;  // guarded by mu_
};

TEST_F(BudgetTest, AResultPastEitherBoundIsRefusedWithoutData) {
  std::string aliases = "{";
  for (int i = 0; i < 500; ++i) aliases += fmt::format(" a{}: node {{ id }}", i);
  aliases += " }";
  using Limit = BudgetExceeded::Limit;
  struct Case {
    const char* name;
    std::string query;
    ResultBudget budget;
    std::optional<Limit> refused;
  } cases[] = {
      // A list is charged its length before any element is completed.
      {"wide list", "{ node { children(n: 1000) { id } } }", {1000, 0}, Limit::kNodes},
      {"wide list within", "{ node { children(n: 1000) { id } } }", {2002, 0}, std::nullopt},
      {"every alias counts", aliases, {999, 0}, Limit::kNodes},
      {"every alias within", aliases, {1000, 0}, std::nullopt},
      {"long text", "{ node { text(size: 100000) } }", {0, 50000}, Limit::kBytes},
      {"long text within", "{ node { text(size: 100000) } }", {0, 200000}, std::nullopt},
      // The errors are part of the answer.
      {"many errors", "{ node { children(n: 1000) { fail } } }", {0, 20000}, Limit::kBytes},
      {"no bounds", "{ node { children(n: 1000) { children(n: 100) { id } } } }", {0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.query, c.budget);
    if (!c.refused) {
      EXPECT_TRUE(r.HasData());
      EXPECT_EQ(Refusal(r), nullptr) << r.ToText().substr(0, 200);
      continue;
    }
    const BudgetExceeded* refusal = Refusal(r);
    ASSERT_NE(refusal, nullptr) << r.ToText().substr(0, 200);
    EXPECT_EQ(refusal->limit, *c.refused);
    const std::string message = r.errors[0].message;
    EXPECT_NE(message.find(std::to_string(refusal->max)), std::string::npos) << message;
    EXPECT_EQ(r.ToText(), R"({"errors":[{"message":")" + message + R"("}]})");
  }
}

TEST_F(BudgetTest, AFanOutStopsWhereTheDefaultBudgetEnds) {
  // Each level twelve times the one above: 12^8 nodes at the bottom.
  std::string q = "{ node { ";
  for (int i = 0; i < 8; ++i) q += "children(n: 12) { id ";
  q += std::string(9, '}') + " }";
  auto r = Run(q, ResultBudget{});
  const BudgetExceeded* refusal = Refusal(r);
  ASSERT_NE(refusal, nullptr) << r.ToText().substr(0, 200);
  EXPECT_EQ(refusal->limit, BudgetExceeded::Limit::kNodes);
  EXPECT_EQ(refusal->max, 100000u);
  // Each call lays out at least 12 elements of two positions.
  EXPECT_LE(children_calls_.load(), 100000 / 24 + 1);
}

TEST_F(BudgetTest, ResolversQueuedWhenTheRequestIsRefusedDoNotRun) {
  auto pool = std::make_shared<TaskPool>(1);
  // The first slow resolver holds the pool's one thread (unless the request
  // ends before it starts); 99 wait behind it when the second list passes
  // the budget.
  auto r = Run("{ node { children(n: 100) { slow } more: children(n: 1000) { id } } }", ResultBudget{1000, 0}, pool);
  ASSERT_NE(Refusal(r), nullptr) << r.ToText().substr(0, 200);
  {
    std::lock_guard lk(mu_);
    open_ = true;
  }
  cv_.notify_all();
  std::promise<void> drained;
  ASSERT_TRUE(pool->Run([&] { drained.set_value(); }));
  drained.get_future().wait();
  std::lock_guard lk(mu_);
  EXPECT_LE(slow_calls_, 1);
}

// Resolvers that answer later, from another thread.
class AsyncTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Schema> Build(bool blocking) {
    SchemaBuilder b(R"(
      type Item { id: Int! slow: Int! maybe: Int }
      type Query { items(n: Int!): [Item]! }
    )");
    b.Resolve("Query", "items", [](const ResolveParams& p) -> FieldResult {
      List l;
      for (int i = 0; i < p.args.Get("n").AsInt(); ++i) l.push_back(Record{{"id", i}});
      return Value(std::move(l));
    });
    auto later = [this](const ResolveParams& p) -> FieldResult {
      std::int64_t id = p.parent.AsRecord().Get("id").AsInt();
      std::lock_guard lk(mu_);
      if (++started_ > released_ + limit_) over_limit_ = true;
      Promise<Result<Value>> promise;
      waiting_.emplace_back(id, promise);
      return promise.GetFuture();
    };
    b.Resolve("Item", "slow", Resolver{later, false});
    b.Resolve("Item", "maybe", Resolver{[this](const ResolveParams& p) -> FieldResult {
                                          blocking_threads_.fetch_add(std::this_thread::get_id() != request_thread_);
                                          std::int64_t id = p.parent.AsRecord().Get("id").AsInt();
                                          if (id == 1) throw std::runtime_error("kaboom");
                                          return Value(id * 2);
                                        },
                                        blocking});
    auto s = b.Build();
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return *s;
  }

  // Answers the oldest waiting resolver: its id * 10, or an error for id 2.
  bool ReleaseOne() {
    std::pair<std::int64_t, Promise<Result<Value>>> next;
    {
      std::lock_guard lk(mu_);
      if (waiting_.empty()) return false;
      next = waiting_.front();
      waiting_.erase(waiting_.begin());
      ++released_;
    }
    if (next.first == 2) next.second.Set(Fail(Error("slow failure")));
    else next.second.Set(Value(next.first * 10));
    return true;
  }

  std::size_t Started() {
    std::lock_guard lk(mu_);
    return started_;
  }

  std::mutex mu_;
  std::vector<std::pair<std::int64_t, Promise<Result<Value>>>> waiting_;
  std::size_t started_ = 0;
  std::size_t released_ = 0;
  std::size_t limit_ = 1000;
  bool over_limit_ = false;
  std::atomic<int> blocking_threads_{0};
  std::thread::id request_thread_;
};

TEST_F(AsyncTest, PendingResolversBeyondTheLimitWaitTheirTurn) {
  limit_ = 3;
  ExecutorOptions opts;
  opts.max_in_flight = limit_;
  Executor exec(Build(false), opts);
  Response r;
  std::thread request([&] {
    Request req;
    req.query = "{ items(n: 8) { id slow } }";
    r = exec.Execute(req);
  });
  for (std::size_t released = 0; released < 8; ++released) {
    std::size_t expect = std::min<std::size_t>(8, released + limit_);
    ASSERT_TRUE(Eventually([&] { return Started() == expect; })) << Started() << " started, " << released << " released";
    ASSERT_TRUE(ReleaseOne());
  }
  request.join();
  EXPECT_FALSE(over_limit_);
  // Item 2 failed its non-null field: the item is null, the rest answered.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, "slow failure");
  EXPECT_EQ(r.ToJson()["errors"][0]["path"].dump(), R"(["items",2,"slow"])");
  EXPECT_EQ(r.Data().dump(),
            R"({"items":[{"id":0,"slow":0},{"id":1,"slow":10},null,{"id":3,"slow":30},{"id":4,"slow":40},)"
            R"({"id":5,"slow":50},{"id":6,"slow":60},{"id":7,"slow":70}]})");
}

TEST_F(AsyncTest, FuturesAnsweredByOtherThreadsKeepSelectionOrder) {
  Executor exec(Build(false), {});
  TaskPool helpers(2);
  std::atomic<bool> stop{false};
  std::thread releaser([&] {
    while (!stop) {
      if (!ReleaseOne()) std::this_thread::yield();
    }
  });
  Request req;
  req.query = "{ items(n: 2) { slow id } more: items(n: 3) { id } }";
  auto r = exec.Execute(req);
  stop = true;
  releaser.join();
  EXPECT_EQ(r.ToJson().dump(),
            R"({"data":{"items":[{"slow":0,"id":0},{"slow":10,"id":1}],"more":[{"id":0},{"id":1},{"id":2}]}})");
}

TEST_F(AsyncTest, BlockingResolversRunOnThePoolAndExceptionsBecomeFieldErrors) {
  ExecutorOptions opts;
  opts.resolver_pool = std::make_shared<TaskPool>(2);
  std::mutex panic_mu;
  std::vector<std::pair<std::string, std::string>> panics;
  opts.on_panic = [&](const ResolveInfo& info, const std::string& what, const std::string& stack) {
    std::lock_guard lk(panic_mu);
    panics.emplace_back(info.parent_type->name + "." + info.field->name + ": " + what, stack);
  };
  request_thread_ = std::this_thread::get_id();
  Executor exec(Build(true), opts);
  Request req;
  req.query = "{ items(n: 3) { maybe } }";
  auto r = exec.Execute(req);
  EXPECT_EQ(r.ToJson().dump(),
            R"({"errors":[{"message":"kaboom","locations":[{"line":1,"column":17}],"path":["items",1,"maybe"]}],)"
            R"("data":{"items":[{"maybe":0},{"maybe":null},{"maybe":4}]}})");
  EXPECT_EQ(blocking_threads_.load(), 3);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].first, "Item.maybe: kaboom");
  EXPECT_FALSE(panics[0].second.empty());
}

TEST_F(AsyncTest, AnEndedContextFailsWhatStillWaits) {
  Executor exec(Build(false), {});
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  Response r;
  std::thread request([&, ctx = ctx] {
    Request req;
    req.query = "{ items(n: 2) { id maybe: slow } }";
    r = exec.Execute(req, ctx);
  });
  ASSERT_TRUE(Eventually([&] { return Started() == 2; }));
  cancel();
  request.join();
  ASSERT_EQ(r.errors.size(), 2u) << r.ToJson().dump();
  for (const auto& e : r.errors) EXPECT_TRUE(e.cause && e.cause->Is(ErrorKind::kCanceled)) << e.message;
  EXPECT_EQ(r.Data().dump(), R"({"items":[null,null]})");
  // Answers that arrive after the request ended go nowhere.
  while (ReleaseOne()) {
  }
}

}  // namespace
}  // namespace zv::platform::graphql
