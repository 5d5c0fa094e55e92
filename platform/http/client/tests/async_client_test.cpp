#include "platform/http/client/async_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/server/router.h"
#include "platform/http/server/server.h"
#include "platform/testing/sync.h"
#include "platform/testing/threads.h"

namespace zv::platform::http {
namespace {

using namespace std::chrono_literals;
using platform::testing::Eventually;
using platform::testing::Gate;
using platform::testing::ThreadCount;

class AsyncClientTest : public ::testing::Test {
 protected:
  AsyncClientTest() {
    router_.Handle("GET", "/n/:i", [](ResponseWriter& w, Request& r) { (void)w.Write(r.Param("i")); });
    router_.Handle("GET", "/peer", [](ResponseWriter& w, Request& r) { (void)w.Write(r.RemoteAddr()); });
    router_.Handle("GET", "/slow", [this](ResponseWriter& w, Request&) {
      release_.Wait(10s);
      (void)w.Write("late");
    });
    ServerOptions options;
    options.worker_threads = 8;
    // A fixed pool, so the thread counts below are the client's alone.
    options.max_worker_threads = 8;
    server_ = std::make_unique<Server>(options, router_.AsHandler());
    EXPECT_TRUE(server_->Start());
  }
  ~AsyncClientTest() override {
    release_.Open();
    (void)server_->Stop(5s);
  }
  ClientOptions Options() const {
    ClientOptions o;
    o.base_url = "http://127.0.0.1:" + std::to_string(server_->Port());
    o.max_connections_per_host = 32;
    return o;
  }

  // The peer address each call saw, for `chains` chains of `calls_each`
  // calls to /peer, each call started from the last one's completion on the
  // loop's own thread; "" (and a failure) for a call that failed.
  static std::vector<std::string> ChainedPeers(AsyncClient& client, int chains, int calls_each) {
    std::mutex mu;
    std::vector<std::string> peers;
    std::atomic<int> chains_left{chains};
    Gate finished;
    std::function<void(int)> next = [&](int left) {
      ClientRequest r;
      r.url = "/peer";
      client.Do(zv::Context::Background(), r, [&, left](Result<ClientResponse> resp) {
        {
          std::lock_guard lock(mu);
          EXPECT_TRUE(resp.has_value()) << resp.error().Text();
          peers.push_back(resp ? resp->body : "");
        }
        if (left > 1) return next(left - 1);
        if (--chains_left == 0) finished.Open();
      });
    };
    for (int i = 0; i < chains; ++i) next(calls_each);
    EXPECT_TRUE(finished.Wait(30s));
    std::lock_guard lock(mu);
    return peers;
  }

  Router router_;
  Gate release_;
  std::unique_ptr<Server> server_;
};

TEST_F(AsyncClientTest, TenThousandCallsOnTwoThreads) {
  const int kCalls = 10'000;
  const int threads_before = ThreadCount();
  AsyncClient client(Options(), 2);
  std::atomic<int> ok = 0, wrong = 0, done = 0;
  std::mutex mu;
  std::string first_error;
  for (int i = 0; i < kCalls; ++i) {
    ClientRequest r;
    r.url = "/n/" + std::to_string(i);
    client.Do(zv::Context::Background(), r, [&, i](Result<ClientResponse> resp) {
      if (!resp) {
        std::lock_guard lock(mu);
        if (first_error.empty()) first_error = resp.error().Text();
      } else if (resp->status == 200 && resp->body == std::to_string(i)) {
        ++ok;
      } else {
        ++wrong;
      }
      ++done;
    });
  }
  EXPECT_GT(client.InFlight(), 0u);
  int peak_threads = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        peak_threads = std::max(peak_threads, ThreadCount());
        return done == kCalls;
      },
      120s))
      << done << " of " << kCalls << " done";
  EXPECT_EQ(ok, kCalls) << first_error;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(client.InFlight(), 0u);
  // The client adds its two loop threads and nothing per call.
  EXPECT_LE(peak_threads, threads_before + 2);
}

// Past the per-host cap calls wait for a connection of their host, and one
// whose time is up ends then, whatever the calls holding the connections do.
TEST_F(AsyncClientTest, CallsWaitingForAHostEndAtTheirTimeLimit) {
  ClientOptions o = Options();
  o.max_connections_per_host = 2;
  AsyncClient client(o, 1);
  std::mutex mu;
  std::vector<std::string> ended;  // "slow" or "quick: <error>", in the order they ended
  auto call = [&](std::string name, std::string path, std::chrono::milliseconds limit) {
    ClientRequest r;
    r.url = path;
    r.timeout = limit;
    client.Do(zv::Context::Background(), r, [&, name](Result<ClientResponse> resp) {
      std::lock_guard lock(mu);
      ended.push_back(resp ? name : name + ": " + resp.error().Text());
    });
  };
  call("slow", "/slow", 30s);  // the two connections, held until released
  call("slow", "/slow", 30s);
  for (int i = 0; i < 3; ++i) call("quick", "/n/" + std::to_string(i), 200ms);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return ended.size() == 3;
  }, 10s));
  {
    std::lock_guard lock(mu);
    for (const auto& e : ended) {
      EXPECT_THAT(e, ::testing::HasSubstr("quick: Get \""));
      EXPECT_THAT(e, ::testing::HasSubstr("Operation timed out after "));
    }
  }
  EXPECT_EQ(client.InFlight(), 2u) << "the slow calls still hold their connections";
  // A connection that comes free serves the next call waiting for it.
  call("next", "/n/7", 30s);
  release_.Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return ended.size() == 6;
  }, 20s));
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "slow"), 2);
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "next"), 1);
}

// A call that waited for its host's connection has only the rest of its
// limit once it runs, and its error counts the whole of its time.
TEST_F(AsyncClientTest, CallThatWaitedForItsHostTimesOutOnItsWholeLimit) {
  ClientOptions o = Options();
  o.max_connections_per_host = 1;
  AsyncClient client(o, 1);
  std::mutex mu;
  std::vector<std::string> errors;
  auto call = [&](std::chrono::milliseconds limit) {
    ClientRequest r;
    r.url = "/slow";
    r.timeout = limit;
    client.Do(zv::Context::Background(), r, [&](Result<ClientResponse> resp) {
      std::lock_guard lock(mu);
      errors.push_back(resp ? "answered" : resp.error().Text());
    });
  };
  call(300ms);   // holds the one connection until its limit
  call(1500ms);  // waits for it, then runs on what is left
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return errors.size() == 2;
  }, 20s));
  std::lock_guard lock(mu);
  const std::string& waited = errors[1];
  const auto at = waited.find("timed out after ");
  ASSERT_NE(at, std::string::npos) << waited;
  EXPECT_GE(std::stol(waited.substr(at + 16)), 1500) << waited;
}

TEST_F(AsyncClientTest, ContextTimeOutAndShutdownEndCalls) {
  auto client = std::make_unique<AsyncClient>(Options(), 1);
  struct Outcome {
    Gate gate;
    std::optional<Result<ClientResponse>> result;
  };
  auto start = [&](zv::Context ctx, std::optional<std::chrono::milliseconds> timeout) {
    auto out = std::make_shared<Outcome>();
    ClientRequest r;
    r.url = "/slow";
    r.timeout = timeout;
    client->Do(ctx, r, [out](Result<ClientResponse> resp) {
      out->result = std::move(resp);
      out->gate.Open();
    });
    return out;
  };
  auto [cancel_ctx, cancel] = zv::WithCancel(zv::Context::Background());
  auto canceled = start(cancel_ctx, 30s);
  auto timed_out = start(zv::Context::Background(), 100ms);
  auto cut_by_close = start(zv::Context::Background(), 30s);

  cancel();
  ASSERT_TRUE(canceled->gate.Wait(5s));
  ASSERT_FALSE(*canceled->result);
  EXPECT_TRUE(canceled->result->error().Is(zv::ContextCanceled()));

  ASSERT_TRUE(timed_out->gate.Wait(5s));
  ASSERT_FALSE(*timed_out->result);
  EXPECT_TRUE(timed_out->result->error().Is(ErrorKind::kDeadlineExceeded));

  EXPECT_FALSE(cut_by_close->gate.IsOpen());
  client.reset();
  ASSERT_TRUE(cut_by_close->gate.IsOpen());
  ASSERT_FALSE(*cut_by_close->result);
  EXPECT_TRUE(cut_by_close->result->error().Is(ErrorKind::kCanceled));
}

// Calls under one context (a cancellable one and the value contexts below
// it) share one watch of it in a loop: its end ends each of them, and no
// call under another context; a context's end after its calls completed
// touches nothing, and a call started under an ended context fails at once.
TEST_F(AsyncClientTest, ContextEndEndsExactlyItsOwnCalls) {
  AsyncClient client(Options(), 1);
  struct Outcome {
    Gate gate;
    std::optional<Result<ClientResponse>> result;
  };
  auto start = [&](const zv::Context& ctx, const std::string& url) {
    auto out = std::make_shared<Outcome>();
    ClientRequest r;
    r.url = url;
    client.Do(ctx, r, [out](Result<ClientResponse> resp) {
      out->result = std::move(resp);
      out->gate.Open();
    });
    return out;
  };
  auto ended_by = [](const std::shared_ptr<Outcome>& out, const Error& err) {
    return out->gate.Wait(5s) && out->result.has_value() && !*out->result && out->result->error().Is(err);
  };
  static const ContextKey<std::string> kKey("async-client-test");

  // Completed calls, then the end of their context.
  auto [done_ctx, end_done] = zv::WithCancel(zv::Context::Background());
  auto finished = start(done_ctx, "/n/1");
  ASSERT_TRUE(finished->gate.Wait(5s));
  ASSERT_TRUE(*finished->result) << finished->result->error().Text();
  end_done();
  EXPECT_TRUE(ended_by(start(done_ctx, "/n/2"), zv::ContextCanceled()));

  auto [a, cancel_a] = zv::WithCancel(zv::Context::Background());
  auto [b, cancel_b] = zv::WithCancel(zv::Context::Background());
  const zv::Context a_value = a.WithValue(kKey, std::string("v"));
  std::vector<std::shared_ptr<Outcome>> under_a = {start(a, "/slow"), start(a, "/slow"), start(a_value, "/slow")};
  std::vector<std::shared_ptr<Outcome>> under_b = {start(b, "/slow"), start(b, "/slow")};
  auto plain = start(zv::Context::Background(), "/n/3");
  ASSERT_TRUE(plain->gate.Wait(5s));
  ASSERT_TRUE(Eventually([&] { return client.InFlight() == 5; }, 5s));

  cancel_a();
  for (auto& out : under_a) EXPECT_TRUE(ended_by(out, zv::ContextCanceled()));
  EXPECT_TRUE(ended_by(start(a_value, "/n/4"), zv::ContextCanceled()));
  std::this_thread::sleep_for(50ms);  // time for a wrong end of b's calls to show
  for (auto& out : under_b) EXPECT_FALSE(out->gate.IsOpen());
  EXPECT_EQ(client.InFlight(), 2u);

  // b's watch is still on after a's went: its end still ends its calls.
  cancel_b();
  for (auto& out : under_b) EXPECT_TRUE(ended_by(out, zv::ContextCanceled()));
  EXPECT_EQ(client.InFlight(), 0u);
}

TEST_F(AsyncClientTest, TimersAndChainedCalls) {
  AsyncClient client(Options(), 1);
  Gate fired;
  Gate chained;
  auto t0 = std::chrono::steady_clock::now();
  client.After(50ms, [&] {
    fired.Open();
    ClientRequest r;
    r.url = "/n/7";
    // A completion may start the next call from the client's own thread.
    client.Do(zv::Context::Background(), r, [&](Result<ClientResponse> resp) {
      if (resp && resp->body == "7") chained.Open();
    });
  });
  ASSERT_TRUE(fired.Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_TRUE(chained.Wait());
}

// Calls one after another, each started from the last one's completion on
// the loop's own thread: all go over one kept-alive connection, which stays
// usable while idle between calls.
TEST_F(AsyncClientTest, CallsStartedFromCompletionsReuseTheIdleConnection) {
  AsyncClient client(Options(), 2);
  const auto peers = ChainedPeers(client, 1, 50);
  ASSERT_EQ(peers.size(), 50u);
  EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()).size(), 1u);
}

// The idle cap bounds connections left idle, not those in use: with more
// calls in flight than the cap, a call that ends keeps its connection for
// the next one (closing it made every call open a new connection).
TEST_F(AsyncClientTest, IdleCapLeavesConnectionsInUseOpen) {
  constexpr int kChains = 8, kCallsEach = 25;
  ClientOptions options = Options();
  options.max_idle_connections = 2;
  AsyncClient client(options, 1);
  const auto peers = ChainedPeers(client, kChains, kCallsEach);
  ASSERT_EQ(peers.size(), std::size_t{kChains * kCallsEach});
  const std::set<std::string> busy(peers.begin(), peers.end());
  // One per chain, and now and then one more as calls hand over (a slow
  // machine); the fault opened one per call.
  EXPECT_LE(busy.size(), std::size_t{2 * kChains}) << "connections opened for " << peers.size() << " calls";
  // One call at a time now: each finds one of the connections left open. Which
  // one is curl's choice: a call started from its predecessor's completion
  // may find that one not yet given back and take another still open.
  const auto after = ChainedPeers(client, 1, 10);
  ASSERT_EQ(after.size(), 10u);
  const std::set<std::string> reused(after.begin(), after.end());
  for (const auto& peer : reused) EXPECT_TRUE(busy.contains(peer)) << peer << " is a connection opened after the chains";
}

}  // namespace
}  // namespace zv::platform::http
