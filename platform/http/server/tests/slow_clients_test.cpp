// The server against clients that are hostile or slow: oversized fields,
// stalled bodies, a flood of waiting requests, clients that leave. The
// server answers what it can, keeps serving others, and frees what a
// request held once it is over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/server/router.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/testing/sync.h"

namespace zv::platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using platform::testing::Eventually;
using platform::testing::Gate;
using testing::RawConn;

class SlowClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET", "/ping", [](ResponseWriter& w, Request&) { (void)w.Write("pong"); });
    router_.Handle("POST", "/echo", [](ResponseWriter& w, Request& r) {
      auto body = r.Body().ReadAll();
      const std::string out = body ? *body : "error: " + body.error().Text();
      w.Headers().Set("Content-Length", std::to_string(out.size()));
      (void)w.Write(out);
    });
  }
  void Start(ServerOptions options = {}) {
    options.error_log = [](std::string_view) {};
    server_ = std::make_unique<Server>(std::move(options), router_.AsHandler());
    ASSERT_TRUE(server_->Start());
    port_ = server_->Port();
  }
  void TearDown() override {
    if (server_) (void)server_->Stop(2s);
  }
  // One ping on a new connection, answered within a second.
  bool Pings() {
    RawConn c(port_);
    c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.ReadResponse(1s).ends_with("pong");
  }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(SlowClientsTest, FieldsTooLargeToKeepAnswer431AndTheServerGoesOn) {
  Start();
  const std::string huge(70 * 1024, 'a');
  const std::string cases[] = {
      "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n",
      "GET /ping HTTP/1.1\r\nHost: x\r\nX-" + huge + ": 1\r\n\r\n",
      "GET /ping HTTP/1.1\r\nHost: x\r\nCookie: " + huge + "\r\nCookie: " + huge + "\r\n\r\n",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    RawConn conn(port_);
    conn.Send(request);
    EXPECT_THAT(conn.ReadResponse(), HasSubstr("HTTP/1.1 431 "));
    EXPECT_TRUE(Pings());
  }
  // Just below what a field may hold passes.
  RawConn fits(port_);
  fits.Send("GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65533, 'b') + "\r\n\r\n");
  EXPECT_TRUE(fits.ReadResponse().ends_with("pong"));
}

// Uploads that declare much and send little hold connections, not workers:
// with one worker kept and four at most, pings and other requests are
// answered throughout, and everything goes once the uploaders do.
TEST_F(SlowClientsTest, StalledBodiesHoldNoWorker) {
  ServerOptions options;
  options.worker_threads = 1;
  options.max_worker_threads = 4;
  options.worker_idle_time = 200ms;
  options.body_memory_bytes = 64 * 1024;
  Start(options);
  std::vector<std::unique_ptr<RawConn>> stalled;
  const std::string part(200 * 1024, 's');
  for (int i = 0; i < 60; ++i) {
    stalled.push_back(std::make_unique<RawConn>(port_));
    stalled.back()->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + part);
  }
  ASSERT_TRUE(Eventually([&] { return server_->Stats().spool_files == 60; }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Pings()) << i;
  RawConn other(port_);
  other.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(other.ReadResponse(1s).ends_with("hello"));
  EXPECT_LE(server_->Stats().body_memory_bytes, 64u * 1024);
  EXPECT_LE(server_->Stats().worker_threads, 4u);

  stalled.clear();
  EXPECT_TRUE(Eventually([&] {
    auto s = server_->Stats();
    return s.spool_files == 0 && s.body_memory_bytes == 0 && s.connections <= 1 && s.worker_threads == 1;
  }));
}

TEST_F(SlowClientsTest, LargeBodiesAreSpooledAndReadBackWhole) {
  ServerOptions options;
  options.body_memory_bytes = 64 * 1024;
  options.body_memory_budget = 100 * 1024;
  Start(options);
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i) + ",";
  struct Case {
    std::string name;
    std::string framing;
    std::string body;
  };
  std::string chunked;
  for (std::size_t at = 0; at < big.size(); at += 70'000) {
    const std::string piece = big.substr(at, 70'000);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  const Case cases[] = {
      {"declared", "Content-Length: " + std::to_string(big.size()) + "\r\n", big},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked},
      {"small, in memory", "Content-Length: 5\r\n", "hello"},
  };
  RawConn conn(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" + c.body);
    const std::string resp = conn.ReadResponse(20s);
    const std::string want = c.name == "small, in memory" ? "hello" : big;
    ASSERT_TRUE(resp.ends_with("\r\n\r\n" + want)) << resp.substr(0, 200);
  }
  EXPECT_TRUE(Eventually([&] { return server_->Stats().spool_files == 0 && server_->Stats().body_memory_bytes == 0; }));
}

// With every worker busy and the queue full, the priority paths still answer.
TEST_F(SlowClientsTest, PriorityPathsAnswerWhateverThePoolsState) {
  Gate release;
  std::atomic<int> entered = 0;
  router_.Handle("GET", "/block", [&](ResponseWriter& w, Request&) {
    ++entered;
    release.Wait();
    (void)w.Write("done");
  });
  ServerOptions options;
  options.worker_threads = 2;
  options.max_worker_threads = 2;
  options.max_queued_requests = 2;
  options.priority_paths = {"/ping"};
  Start(options);
  std::vector<std::unique_ptr<RawConn>> blocked;
  auto block = [&] {
    blocked.push_back(std::make_unique<RawConn>(port_));
    blocked.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  block();
  block();
  ASSERT_TRUE(Eventually([&] { return entered == 2; }));
  for (int i = 0; i < 4; ++i) block();
  // Past the bound and the queue: 503 at once, never silence.
  int refused = 0;
  for (auto& c : blocked) refused += c->ReadResponse(200ms).find(" 503 ") != std::string::npos;
  EXPECT_EQ(refused, 2);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Pings()) << i;
  release.Open();
  EXPECT_TRUE(server_->Stop(5s));  // before the gate goes
  server_.reset();
}

TEST_F(SlowClientsTest, AClientThatLeavesEndsItsRequestsContext) {
  struct Waiting {
    Gate entered;
    std::atomic<bool> ended_early = false;
    Gate finished;
  };
  std::vector<std::unique_ptr<Waiting>> waits;
  router_.Handle("GET", "/wait/:n", [&](ResponseWriter& w, Request& r) {
    Waiting& me = *waits.at(std::stoul(std::string(r.Param("n"))));
    me.entered.Open();
    me.ended_early = r.Context().WaitFor(20s);
    me.finished.Open();
    (void)w.Write("late");
  });
  Start();
  // The first request of a connection, and one after others on a kept-alive
  // connection (whose earlier requests must not have used up the watch).
  for (const int before : {0, 2}) {
    SCOPED_TRACE(before);
    waits.push_back(std::make_unique<Waiting>());
    Waiting& me = *waits.back();
    {
      RawConn conn(port_);
      for (int i = 0; i < before; ++i) {
        conn.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(conn.ReadResponse().ends_with("pong"));
      }
      conn.Send(fmt::format("GET /wait/{} HTTP/1.1\r\nHost: x\r\n\r\n", waits.size() - 1));
      ASSERT_TRUE(me.entered.Wait());
    }
    ASSERT_TRUE(me.finished.Wait(5s));
    EXPECT_TRUE(me.ended_early);
  }

  // A pipelined request behind is not a leaving.
  Gate second;
  router_.Handle("GET", "/wait-briefly", [&](ResponseWriter& w, Request& r) {
    EXPECT_FALSE(r.Context().WaitFor(300ms));
    (void)w.Write("ok");
  });
  RawConn piped(port_);
  piped.Send("GET /wait-briefly HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(piped.ReadResponse().ends_with("ok"));
  EXPECT_TRUE(piped.ReadResponse().ends_with("pong"));
}

// A handler that waits by asking to run again holds no worker: with one
// worker in all, others are served during its waits.
TEST_F(SlowClientsTest, RunAgainWaitsWithoutAWorker) {
  std::atomic<int> runs = 0;
  router_.Handle("POST", "/retry", [&](ResponseWriter& w, Request& r) {
    ++runs;
    auto body = r.Body().ReadAll();
    if (r.Reruns() < 3) {
      ASSERT_TRUE(r.RunAgainAfter(300ms));
      w.Headers().Set("X-Dropped", "yes");
      return;
    }
    (void)w.Write(fmt::format("{} after {}", body.value_or("?"), r.Reruns()));
  });
  ServerOptions options;
  options.worker_threads = 1;
  options.max_worker_threads = 1;
  Start(options);
  RawConn conn(port_);
  conn.Send("POST /retry HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  ASSERT_TRUE(Eventually([&] { return runs >= 1; }));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Pings()) << i;
  const std::string resp = conn.ReadResponse(5s);
  EXPECT_TRUE(resp.ends_with("body after 3")) << resp;
  EXPECT_THAT(resp, ::testing::Not(HasSubstr("X-Dropped")));
  EXPECT_EQ(runs, 4);

  // The client leaving cuts the wait short: the next run sees its context ended.
  std::atomic<bool> saw_end = false;
  Gate asked, last;
  router_.Handle("GET", "/retry-long", [&](ResponseWriter&, Request& r) {
    if (r.Reruns() > 0) {
      saw_end = r.Context().Done();
      last.Open();
      return;
    }
    ASSERT_TRUE(r.RunAgainAfter(30s));
    asked.Open();
  });
  {
    RawConn leaving(port_);
    leaving.Send("GET /retry-long HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(asked.Wait());
  }
  ASSERT_TRUE(last.Wait(5s));
  EXPECT_TRUE(saw_end);
}


// Chunked bodies whose framing is malformed answer 400 as soon as the fault
// arrives and close, whatever the client sends after (here: nothing).
TEST_F(SlowClientsTest, MalformedChunkFramingAnswers400AtOnce) {
  ServerOptions o;
  o.read_timeout = 60s;  // far past the deadline of each case
  Start(o);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"bare LF ending a size line", "5\nhello"},
      {"bare LF ending chunk data", "5\r\nhello\n"},
      {"bare CR then data", "5\rhello"},
      {"size of 2^64 - 1", "ffffffffffffffff\r\n"},
      {"size past 64 bits", "10000000000000000\r\n"},
      {"size of many digits", std::string(40, 'f')},
      {"size past 2^63 - 1", "8000000000000000\r\n"},
      {"no size", ";x\r\n"},
      {"extension without a name", "5;=\r\nhello\r\n0\r\n\r\n"},
      {"extension with a space", "5;a b\r\nhello\r\n0\r\n\r\n"},
      {"extension with a control byte", std::string("5;a\x01\r\n")},
      {"data longer than its size", "5\r\nhelloXX"},
      {"no CRLF after data", "5\r\nhello0\r\n\r\n"},
      {"bare LF ending the trailers", "0\r\n\n"},
      {"second chunk malformed", "5\r\nhello\r\n3\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    EXPECT_THAT(conn.ReadResponse(3s), HasSubstr("HTTP/1.1 400 "));
    EXPECT_TRUE(conn.WaitClosed(3s));
  }
  // Well framed, in pieces, with an extension and a trailer, and a request
  // pipelined behind it: both answered on the one connection.
  RawConn ok(port_);
  ok.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;n=v\r\nhel");
  ok.Send("lo\r\n0\r\nX-T: 1\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ok.ReadResponse().ends_with("hello"));
  EXPECT_TRUE(ok.ReadResponse().ends_with("pong"));
}

// The body gate sees the head before any body byte is read: a refusal is
// answered at once and nothing of the body is kept, a pass bounds the body.
class BodyGateTest : public SlowClientsTest {
 protected:
  void SetUp() override {
    SlowClientsTest::SetUp();
    router_.Handle("POST", "/private", [](ResponseWriter& w, Request& r) {
      auto body = r.Body().ReadAll();
      (void)w.Write(body ? "got " + std::to_string(body->size()) : "error");
    });
    ServerOptions o;
    o.body_memory_bytes = 64 * 1024;
    o.max_body_bytes = 1ull << 30;  // the gate, not the server's bound, refuses
    o.body_gate = [this](ResponseWriter& w, Request& r) -> std::optional<std::uint64_t> {
      ++gated_;
      if (r.RawPath() == "/throws") throw std::runtime_error("gate failed");
      if (r.RawPath() == "/silent") return std::nullopt;
      if (r.RawPath() == "/echo") return 16;
      if (r.Headers().Get("Authorization") != "ok") {
        w.WriteHeader(401);
        (void)w.Write("no");
        return std::nullopt;
      }
      return 1u << 20;
    };
    Start(o);
  }
  std::atomic<int> gated_{0};
};

TEST_F(BodyGateTest, RefusesBeforeTheBodyIsRead) {
  struct Case {
    const char* name;
    std::string head;
    const char* answer;
  } cases[] = {
      {"no credentials, 500 MB declared", "POST /private HTTP/1.1\r\nHost: x\r\nContent-Length: 500000000\r\n\r\n",
       "HTTP/1.1 401 "},
      {"bad credentials, chunked", "POST /private HTTP/1.1\r\nHost: x\r\nAuthorization: no\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 401 "},
      {"asks to continue", "POST /private HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 500000000\r\n\r\n",
       "HTTP/1.1 401 "},
      {"gate throws", "POST /throws HTTP/1.1\r\nHost: x\r\nContent-Length: 500000000\r\n\r\n", "HTTP/1.1 500 "},
      {"gate refuses without an answer", "POST /silent HTTP/1.1\r\nHost: x\r\nContent-Length: 500000000\r\n\r\n",
       "HTTP/1.1 403 "},
      {"declared past the route's limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    conn.Send(c.head);
    const std::string answer = conn.ReadResponse(3s);
    EXPECT_THAT(answer, HasSubstr(c.answer));
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("100 Continue")));
    // The client may go on sending: the server keeps none of it.
    conn.Send(std::string(64 * 1024, 'x'));
    EXPECT_TRUE(conn.WaitClosed(3s));
    EXPECT_EQ(server_->Stats().spool_files, 0u);
    EXPECT_EQ(server_->Stats().spool_bytes, 0u);
    EXPECT_TRUE(Pings());
  }
}

TEST_F(BodyGateTest, APassBoundsTheBody) {
  RawConn conn(port_);
  conn.Send("POST /private HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nContent-Length: 200000\r\n\r\n" +
            std::string(200000, 'b'));
  EXPECT_TRUE(conn.ReadResponse().ends_with("got 200000"));
  // Kept alive; a body within the route's limit reaches the handler.
  conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(conn.ReadResponse().ends_with("hello"));
  // A chunked body that grows past the route's limit.
  RawConn chunked(port_);
  chunked.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nz\r\n0\r\n\r\n");
  EXPECT_THAT(chunked.ReadResponse(3s), HasSubstr("error: http: request body too large"));
  // Requests without a body pass no gate.
  const int before = gated_;
  EXPECT_TRUE(Pings());
  EXPECT_EQ(gated_, before);
}

// The spool files of all requests together stay under their bound: a body
// that would pass it is refused with 503 and Retry-After, at once when its
// length is declared, and the room is free again once a body is done.
TEST_F(SlowClientsTest, SpoolFilesStayUnderTheirBound) {
  router_.Handle("POST", "/count", [](ResponseWriter& w, Request& r) {
    auto body = r.Body().ReadAll();
    (void)w.Write(body ? std::to_string(body->size()) : "error");
  });
  ServerOptions o;
  o.body_memory_bytes = 64 * 1024;
  o.max_spool_bytes = 4 << 20;
  Start(o);
  const std::string head3 = "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n";
  RawConn first(port_);
  first.Send(head3 + std::string(100000, 'a'));
  ASSERT_TRUE(Eventually([&] { return server_->Stats().spool_bytes == 3000000; }));

  RawConn second(port_);
  second.Send(head3);
  const std::string refused = second.ReadResponse(3s);
  EXPECT_THAT(refused, HasSubstr("HTTP/1.1 503 "));
  EXPECT_THAT(refused, HasSubstr("Retry-After: "));
  EXPECT_TRUE(second.WaitClosed(3s));

  // Chunked: refused once it grows past what is left.
  RawConn chunked(port_);
  chunked.Send("POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece = fmt::format("{:x}\r\n{}\r\n", 100000, std::string(100000, 'c'));
  std::string answer;
  for (int i = 0; i < 40 && answer.empty(); ++i) {
    chunked.Send(piece);
    answer = chunked.ReadUntil("\r\n\r\n", 50ms);
    EXPECT_LE(server_->Stats().spool_bytes, 4u << 20);
  }
  if (answer.empty()) answer = chunked.ReadResponse(3s);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 503 "));
  EXPECT_TRUE(Pings());

  first.Send(std::string(2900000, 'a'));
  EXPECT_TRUE(first.ReadResponse().ends_with("3000000"));
  ASSERT_TRUE(Eventually([&] { return server_->Stats().spool_bytes == 0 && server_->Stats().spool_files == 0; }));
  RawConn again(port_);
  again.Send(head3 + std::string(3000000, 'd'));
  EXPECT_TRUE(again.ReadResponse().ends_with("3000000"));
}

}  // namespace
}  // namespace zv::platform::http
