#include "event/features/events/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>

#include "commons/log/testing/recording_logger.h"
#include "platform/testing/sync.h"

namespace zv::event::features::events {
namespace {

using namespace std::chrono_literals;
using platform::testing::Eventually;

// A handler that counts its deliveries and, when told to, holds them until
// released.
struct Deliveries {
  std::mutex mu;
  std::vector<std::string> names;  // GUARDED_BY(mu)
  std::vector<handlers::Handler::Done> held;  // GUARDED_BY(mu)
  std::atomic<bool> hold{false};

  std::size_t Count() {
    std::lock_guard lock(mu);
    return names.size();
  }
  void ReleaseAll() {
    std::vector<handlers::Handler::Done> done;
    {
      std::lock_guard lock(mu);
      done.swap(held);
    }
    for (auto& d : done) d(Ok());
  }
};

class FakeHandler final : public handlers::Handler {
 public:
  FakeHandler(std::string name, std::shared_ptr<Deliveries> d) : name_(std::move(name)), d_(std::move(d)) {}
  std::string GetName() const override { return name_; }
  void Prepare(const handlers::SharedEvent&) const override {}
  void Handle(const zv::Context&, std::shared_ptr<commons::log::Logger>, handlers::SharedEventPtr,
              Done done) override {
    std::unique_lock lock(d_->mu);
    d_->names.push_back(name_);
    if (d_->hold) return d_->held.push_back(std::move(done));
    lock.unlock();
    done(Ok());
  }
  std::vector<handlers::TestReport> Test(const zv::Context&, std::shared_ptr<commons::log::Logger>,
                                         const handlers::TestEvent&) override {
    return {};
  }

 private:
  std::string name_;
  std::shared_ptr<Deliveries> d_;
};

storage::SubscriptionPtr Sub(std::string key, bool enabled, int handlers) {
  auto s = std::make_shared<storage::Subscription>();
  s->Key = std::move(key);
  s->Enabled = enabled;
  for (int i = 0; i < handlers; ++i) {
    storage::WebhookHandler h;
    h.Url = "http://h/" + std::to_string(i);
    s->Handlers.push_back(h);
  }
  return s;
}

struct Fixture {
  explicit Fixture(Settings settings = {}) {
    Dependencies deps;
    deps.app_ctx = zv::Context::Background();
    deps.subscriptions = [this](const zv::Context&, const std::vector<storage::SubscriptionKey>& keys) {
      if (store_gate) store_gate->Wait();
      storage::SubscriptionList out;
      for (const auto& k : keys) {
        for (const auto& s : stored) {
          if (s->Key == k) out.push_back(s);
        }
      }
      return Result<storage::SubscriptionList>(out);
    };
    deps.handler_factory = [this](const storage::SubscriptionKey& key, const storage::WebhookHandler& record) {
      return Result<handlers::HandlerPtr>(std::make_shared<FakeHandler>(key + ":" + record.Url, deliveries));
    };
    deps.schedule = [this](const zv::Context&, std::chrono::nanoseconds d, std::function<void(Status)> fn) {
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
        if (hold_waits) return held_waits.push_back(std::move(fn));
      }
      fn(Ok());
    };
    deps.logger = logger;
    deps.settings = settings;
    deps.clock = clock;
    server = std::make_unique<EventServer>(std::move(deps));
  }

  pb::PostEventReport Post(std::vector<std::string> keys, std::string id = "e1") {
    pb::Event e;
    e.set_id(std::move(id));
    e.set_domain("artifact");
    e.set_type("deployed");
    e.set_payload("{}");
    for (auto& k : keys) e.add_keys(k);
    return server->Admit(zv::Context::Background(), e);
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
  // Ends the waits held so far; false when there were none.
  bool EndWaits() {
    std::vector<std::function<void(Status)>> fns;
    {
      std::lock_guard lock(mu);
      fns.swap(held_waits);
    }
    for (auto& fn : fns) fn(Ok());
    return !fns.empty();
  }
  std::vector<std::string> Delivered() {
    std::lock_guard lock(deliveries->mu);
    return deliveries->names;
  }
  // Waits until every started delivery has ended.
  bool Settled(std::size_t lines_with, std::string_view text) {
    return Eventually([&] { return logger->Matching(text).size() >= lines_with && server->InProgress() == 0; });
  }

  std::shared_ptr<commons::log::testing::RecordingLogger> logger =
      std::make_shared<commons::log::testing::RecordingLogger>();
  std::shared_ptr<platform::ratelimit::ManualPacingClock> clock =
      std::make_shared<platform::ratelimit::ManualPacingClock>();
  std::shared_ptr<Deliveries> deliveries = std::make_shared<Deliveries>();
  std::vector<storage::SubscriptionPtr> stored;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;  // GUARDED_BY(mu)
  bool hold_waits = false;                       // GUARDED_BY(mu): waits end only through EndWaits
  std::shared_ptr<platform::testing::Gate> store_gate;  // when set, store reads wait for it
  std::vector<std::function<void(Status)>> held_waits;  // GUARDED_BY(mu)
  std::unique_ptr<EventServer> server;
};

TEST(PostEventTest, ChecksAnswerFailureWithTheFirstBrokenRule) {
  struct Case {
    std::string name, id, domain, type;
    std::vector<std::string> keys;
    std::string message;
  };
  const Case cases[] = {
      {"no id", "", "d", "t", {"k"}, "'id' is mandatory"},
      {"no domain and no type", "e", "", "", {"k"}, "'domain' is mandatory"},
      {"no type", "e", "d", "", {"k"}, "'type' is mandatory"},
      {"no keys", "e", "d", "t", {}, "'keys' list cannot be empty"},
      {"an id of 257 bytes", std::string(257, 'i'), "d", "t", {"k"}, "'id' is longer than 256 bytes"},
      {"more keys than allowed", "e", "d", "t", {"k", "k", "k"}, "'keys' list names more than 2 keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Settings{1000, 10'000, 50'000, 2});
    pb::Event e;
    e.set_id(c.id);
    e.set_domain(c.domain);
    e.set_type(c.type);
    for (const auto& k : c.keys) e.add_keys(k);
    auto report = f.server->Admit(zv::Context::Background(), e);
    EXPECT_EQ(report.status(), pb::PostEventReport::FAILURE);
    EXPECT_EQ(report.eventid(), c.id);
    EXPECT_EQ(f.logger->Matching("Event is rejected because of a validation error: " + c.message).size(), 1u)
        << f.logger->All();
  }
  Fixture f(Settings{1000, 10'000, 50'000, 2});  // blank text passes; so do an id and keys at the bounds
  EXPECT_EQ(f.Post({" ", ""}).status(), pb::PostEventReport::OK);
  EXPECT_EQ(f.Post({"k"}, std::string(256, 'i')).status(), pb::PostEventReport::OK);
  // A refused id is cut in the log line it reaches.
  Fixture g;
  EXPECT_EQ(g.Post({"k"}, std::string(100'000, 'i')).status(), pb::PostEventReport::FAILURE);
  EXPECT_LT(g.logger->All().size(), 10'000u);
}

TEST(PostEventTest, AnEventsKeysCountFromItsAdmission) {
  Fixture f(Settings{-1, 0, 3});
  f.store_gate = std::make_shared<platform::testing::Gate>();
  f.stored = {Sub("k", true, 1)};
  // Three keys count three at once, while the store is still to be read.
  EXPECT_EQ(f.Post({"k", "k", "missing"}).status(), pb::PostEventReport::OK);
  EXPECT_EQ(f.server->InProgress(), 3);
  EXPECT_EQ(f.Post({"k"}, "e2").status(), pb::PostEventReport::OK);  // 3 == limit
  EXPECT_EQ(f.Post({"k"}, "e3").status(), pb::PostEventReport::FAILURE);
  // Once read, the count is the deliveries found: two and one.
  f.deliveries->hold = true;
  f.store_gate->Open();
  ASSERT_TRUE(Eventually([&] { return f.deliveries->Count() == 3; }));
  EXPECT_EQ(f.server->InProgress(), 3);
  f.deliveries->hold = false;
  f.deliveries->ReleaseAll();
  EXPECT_TRUE(Eventually([&] { return f.server->InProgress() == 0; }));
}

TEST(DispatchTest, WhatIsDeliveredForTheKeysNamed) {
  Fixture f(Settings{-1, 0, 50'000});
  f.stored = {Sub("a", true, 2), Sub("off", false, 1), Sub("b", true, 1)};
  EXPECT_EQ(f.Post({"a", "a", "off", "missing", "b"}).status(), pb::PostEventReport::OK);
  ASSERT_TRUE(f.Settled(5, "Handler was successful"));
  std::vector<std::string> names;
  {
    std::lock_guard lock(f.deliveries->mu);
    names = f.deliveries->names;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a:http://h/0", "a:http://h/0", "a:http://h/1", "a:http://h/1",
                                             "b:http://h/0"}));
  EXPECT_TRUE(f.logger->Has("Subscription off is disabled"));
  EXPECT_TRUE(f.logger->Has("Some subscription were not found"));
  EXPECT_TRUE(f.logger->Has("Found 5 handler(s)"));
  EXPECT_TRUE(f.logger->Has("Rate limiting is disabled"));
  EXPECT_TRUE(f.Waits().empty());
}

TEST(DispatchTest, NoSubscriptionDropsTheEvent) {
  Fixture f;
  EXPECT_EQ(f.Post({"nobody"}).status(), pb::PostEventReport::OK);
  ASSERT_TRUE(f.Settled(1, "Event propagation triggered successfully"));
  EXPECT_TRUE(f.logger->Has("Found 0 handler(s)"));
  EXPECT_TRUE(f.logger->Has("No handlers for event, event dropped"));
}

TEST(DispatchTest, RateLimiterSettings) {
  struct Case {
    std::string name;
    Settings settings;
    int handlers;
    std::size_t delivered;
    std::vector<std::chrono::nanoseconds> waits;  // scheduled, in order
  };
  const Case cases[] = {
      {"burst 0 fails every delivery", {1000, 0, 50'000}, 3, 0, {}},
      {"frequency 0 serves the burst, then fails", {0, 2, 50'000}, 3, 2, {}},
      {"1,000/s after a burst of 2", {1000, 2, 50'000}, 4, 4, {1ms, 2ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.settings);
    f.stored = {Sub("k", true, c.handlers)};
    EXPECT_EQ(f.Post({"k"}).status(), pb::PostEventReport::OK);
    ASSERT_TRUE(f.Settled(1, "Found")) << f.logger->All();
    ASSERT_TRUE(Eventually([&] {
      return f.logger->Matching("Handler was successful").size() + f.logger->Matching("Rate limiting failed").size() ==
             static_cast<std::size_t>(c.handlers);
    }));
    EXPECT_EQ(f.deliveries->Count(), c.delivered);
    EXPECT_EQ(f.logger->Matching("Rate limiting failed").size(), c.handlers - c.delivered);
    auto waits = f.Waits();
    std::sort(waits.begin(), waits.end());
    EXPECT_EQ(waits, c.waits);
  }
}

// Deliveries waiting for the bucket start in turns between their events: a
// small event goes out beside a large one, not after it.
TEST(DispatchTest, PacedDeliveriesTakeTurnsBetweenEvents) {
  Fixture f(Settings{1000, 1, 50'000});
  {
    std::lock_guard lock(f.mu);
    f.hold_waits = true;
  }
  f.stored = {Sub("a", true, 1), Sub("b", true, 1)};
  EXPECT_EQ(f.Post(std::vector<std::string>(50, "a"), "large").status(), pb::PostEventReport::OK);
  ASSERT_TRUE(Eventually([&] { return f.deliveries->Count() == 1 && f.Waits().size() == 1; }));
  EXPECT_EQ(f.Post({"b"}, "small").status(), pb::PostEventReport::OK);
  ASSERT_TRUE(Eventually([&] { return f.logger->Matching("Event propagation triggered successfully").size() == 2; }));
  while (f.deliveries->Count() < 51) {
    ASSERT_TRUE(Eventually([&] { return f.EndWaits(); })) << f.deliveries->Count();
  }
  const auto names = f.Delivered();
  const auto small = std::find(names.begin(), names.end(), "b:http://h/0");
  ASSERT_NE(small, names.end());
  EXPECT_LE(small - names.begin(), 2) << "behind " << small - names.begin() << " deliveries of the large event";
  EXPECT_EQ(f.Waits().size(), 50u) << "one wait per paced delivery";
}

TEST(PostEventsTest, EachStreamedEventIsAdmittedAndTheFirstRefusalReported) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;  // "" is an event without a domain
    pb::PostEventReport::Status status;
    std::string id;
    std::size_t delivered;
  };
  const Case cases[] = {
      {"all admitted", {"e1", "e2", "e3"}, pb::PostEventReport::OK, "e3", 3},
      {"one refused", {"e1", "bad", "e3", "bad2"}, pb::PostEventReport::FAILURE, "bad", 2},
      {"empty stream", {}, pb::PostEventReport::OK, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Settings{-1, 0, 50'000});
    f.stored = {Sub("k", true, 1)};
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(f.server.get());
    auto server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    auto stub = pb::EventResource::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    pb::PostEventReport report;
    auto writer = stub->PostEvents(&ctx, &report);
    for (const auto& id : c.ids) {
      pb::Event e;
      e.set_id(id);
      if (!id.starts_with("bad")) e.set_domain("d");
      e.set_type("t");
      e.set_payload("{}");
      e.add_keys("k");
      ASSERT_TRUE(writer->Write(e));
    }
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_EQ(report.status(), c.status);
    EXPECT_EQ(report.eventid(), c.id);
    EXPECT_TRUE(Eventually([&] { return f.deliveries->Count() == c.delivered && f.server->InProgress() == 0; }));
    server->Shutdown();
  }
}

TEST(FormatTriggeredAtTest, DropsTrailingZeros) {
  using std::chrono::system_clock;
  const auto base = system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(FormatTriggeredAt(base), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatTriggeredAt(base + 120ms), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatTriggeredAt(base + std::chrono::nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
}

}  // namespace
}  // namespace zv::event::features::events
