#include "platform/http/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/client/client.h"
#include "platform/http/server/router.h"
#include "platform/http/testing/pki.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/testing/sync.h"

namespace zv::platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::testing::Eventually;
using platform::testing::Gate;
using testing::RawConn;

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    options.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    server_ = std::make_unique<Server>(std::move(options), router_.AsHandler());
    ASSERT_TRUE(server_->Start());
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (server_) (void)server_->Stop(2s);
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Answers CONNECT with 200 and gives the tunnel to `serve`.
  void HandTunnelsBack(std::function<Status(std::unique_ptr<HijackedConn>)> serve) {
    router_.Use([serve](ResponseWriter& w, Request& r, const Next& next) {
      if (r.Method() != "CONNECT") return next(w, r);
      auto conn = w.Hijack();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->Write("HTTP/1.1 200 OK\r\n\r\n"));
      EXPECT_TRUE(serve(std::move(*conn)));
    });
  }
  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(ServerTest, KeepAlivePipeliningAndClose) {
  std::atomic<int> calls = 0;
  router_.Handle("GET", "/n/:v", [&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.Write("got " + std::string(r.Param("v")));
  });
  Start();
  RawConn conn(port_);
  // Two requests in one write: answered in order on the same connection.
  conn.Send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = conn.ReadResponse();
  std::string second = conn.ReadResponse();
  EXPECT_THAT(first, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(first, ::testing::EndsWith("got 1"));
  EXPECT_THAT(second, ::testing::EndsWith("got 2"));
  EXPECT_THAT(first, Not(HasSubstr("Connection: close")));

  conn.Send("GET /n/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string third = conn.ReadResponse();
  EXPECT_THAT(third, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(conn.WaitClosed(5s));
  EXPECT_EQ(calls, 3);

  // HTTP/1.0 keeps the connection only when asked to.
  RawConn old(port_);
  old.Send("GET /n/4 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_THAT(old.ReadResponse(), HasSubstr("Connection: keep-alive\r\n"));
  old.Send("GET /n/5 HTTP/1.0\r\n\r\n");
  EXPECT_THAT(old.ReadResponse(), HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(old.WaitClosed(5s));
}

// Large writes leave from the handler's memory; what small writes left in
// the buffer must still go out first, framed alike.
TEST_F(ServerTest, LargeWritesKeepOrderAndFraming) {
  const std::string big(100 * 1024, 'x');
  const std::string big2(70 * 1024, 'y');
  const std::string ab = "ab", cd = "cd";
  const std::string whole = ab + big + cd + big2;
  auto handler = [&](bool declared) {
    return [&, declared](ResponseWriter& w, Request&) {
      if (declared) w.Headers().Set("Content-Length", std::to_string(whole.size()));
      for (const std::string* part : {&ab, &big, &cd, &big2}) ASSERT_TRUE(w.Write(*part));
    };
  };
  router_.Handle("GET", "/chunked", handler(false));
  router_.Handle("GET", "/declared", handler(true));
  Start();
  // Decodes a chunked body; "" when the framing is broken.
  auto dechunk = [](std::string_view body) {
    std::string out;
    for (;;) {
      const auto eol = body.find("\r\n");
      if (eol == std::string_view::npos) return std::string();
      const std::size_t n = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
      body.remove_prefix(eol + 2);
      if (n == 0) return body == "\r\n" ? out : std::string();
      if (body.size() < n + 2 || body.substr(n, 2) != "\r\n") return std::string();
      out.append(body.substr(0, n));
      body.remove_prefix(n + 2);
    }
  };
  RawConn conn(port_);
  for (const char* path : {"/chunked", "/declared", "/chunked"}) {
    SCOPED_TRACE(path);
    conn.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string resp = conn.ReadResponse();
    const auto split = resp.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string head = resp.substr(0, split + 4);
    const std::string body = resp.substr(split + 4);
    if (std::string_view(path) == "/chunked") {
      EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
      EXPECT_EQ(dechunk(body), whole);
    } else {
      EXPECT_THAT(head, HasSubstr("Content-Length: " + std::to_string(whole.size()) + "\r\n"));
      EXPECT_EQ(body, whole);
    }
  }
}

TEST_F(ServerTest, BodylessAnswers) {
  router_.Handle("HEAD", "/text", [](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
  router_.Handle("GET", "/empty", [](ResponseWriter& w, Request&) { w.WriteHeader(204); (void)w.Write("dropped"); });
  router_.Handle("GET", "/silent", [](ResponseWriter&, Request&) {});
  Start();
  struct Case {
    std::string request;
    std::string want_head;
    std::string unwanted;
  };
  const Case cases[] = {
      {"HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n", "Content-Length: 5\r\n", "hello"},
      {"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\n", "Content-Length"},
      {"GET /silent HTTP/1.1\r\nHost: x\r\n\r\n", "Content-Length: 0\r\n", "Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(port_);
    conn.Send(c.request);
    // Read the head only: a HEAD answer announces a body it does not carry.
    std::string resp = conn.ReadUntil("\r\n\r\n");
    EXPECT_THAT(resp, HasSubstr(c.want_head));
    EXPECT_THAT(resp, Not(HasSubstr(c.unwanted)));
    // Nothing may follow the head: the next answer must start cleanly.
    conn.Send("GET /silent HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(conn.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

// HEAD on a GET route answers as GET does, head for head (status, headers,
// Content-Length of the body GET sends), and carries no body: the next
// answer on the connection starts right after the head. A body GET streams
// (chunked) has its whole length in HEAD's Content-Length, which RFC 9110
// allows in place of the framing.
TEST_F(ServerTest, HeadAnswersAsGetWithoutTheBody) {
  router_.Handle("GET", "/doc", [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "application/json");
    w.Headers().Set("ETag", "\"v1\"");
    (void)w.Write("{\"a\":1}");
  });
  router_.Handle("GET", "/gone", [](ResponseWriter& w, Request&) {
    w.WriteHeader(410);
    (void)w.Write("gone for good");
  });
  router_.Handle("GET", "/big", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(1 << 20, 'b')); });
  Start();
  auto head_of = [&](const std::string& method, const std::string& path) {
    RawConn conn(port_);
    conn.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = method == "HEAD" ? conn.ReadUntil("\r\n\r\n") : conn.ReadResponse();
    if (method == "HEAD") {
      conn.Send("GET /doc HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_THAT(conn.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << path;
    }
    head = head.substr(0, head.find("\r\n\r\n") + 4);
    // The date may tick between the two.
    if (auto at = head.find("Date: "); at != std::string::npos) head.erase(at, head.find("\r\n", at) + 2 - at);
    return head;
  };
  for (const std::string path : {"/doc", "/gone"}) {
    SCOPED_TRACE(path);
    const std::string get = head_of("GET", path);
    EXPECT_THAT(get, HasSubstr("Content-Length: "));
    EXPECT_EQ(head_of("HEAD", path), get);
  }
  EXPECT_THAT(head_of("HEAD", "/big"), HasSubstr("Content-Length: 1048576\r\n"));
}

TEST_F(ServerTest, HeadAndBodyLimits) {
  std::atomic<int> calls = 0;
  router_.Handle("POST", "/upload", [&](ResponseWriter& w, Request& r) {
    ++calls;
    auto body = r.Body().ReadAll();
    if (!body && body.error().Is(ErrBodyTooLarge())) {
      w.WriteHeader(413);
      (void)w.Write("too large");
      return;
    }
    (void)w.Write(std::to_string(body ? body->size() : 0));
  });
  ServerOptions options;
  options.max_header_bytes = 1024;
  options.max_body_bytes = 100'000;
  Start(options);

  std::string big_header = "X-Big: " + std::string(2000, 'a') + "\r\n";
  std::string chunked_big;
  for (int i = 0; i < 30; ++i) chunked_big += "1000\r\n" + std::string(4096, 'b') + "\r\n";
  chunked_big += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string want;
    int handler_calls;
  };
  const Case cases[] = {
      {"head too large", "GET /upload HTTP/1.1\r\nHost: x\r\n" + big_header + "\r\n", "HTTP/1.1 431 ", 0},
      {"declared body too large", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n",
       "HTTP/1.1 413 ", 0},
      {"chunked body too large",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_big, "too large", 1},
      {"within limits", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 90000\r\n\r\n" + std::string(90000, 'c'),
       "90000", 1},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 ", 0},
      // Framing that two parsers could read differently is refused.
      {"length and chunked",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 ", 0},
      {"two lengths", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 ", 0},
      {"unknown coding", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 501 ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    RawConn conn(port_);
    conn.Send(c.request);
    EXPECT_THAT(conn.ReadResponse(), HasSubstr(c.want));
    EXPECT_EQ(calls, c.handler_calls);
  }
}

TEST_F(ServerTest, TimeOutsCloseOrFail) {
  Gate read_failed;
  std::atomic<bool> deadline_kind = false;
  router_.Handle("POST", "/slow-body", [&](ResponseWriter&, Request& r) {
    auto body = r.Body().ReadAll();
    deadline_kind = !body && body.error().Is(ErrorKind::kDeadlineExceeded);
    read_failed.Open();
  });
  router_.Handle("GET", "/fast", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ServerOptions options;
  options.read_header_timeout = 200ms;
  options.idle_timeout = 200ms;
  options.read_timeout = 200ms;
  options.stream_body = [](const Request& r) { return r.RawPath() == "/slow-body"; };
  Start(options);

  // A head that never ends.
  RawConn partial(port_);
  partial.Send("GET /fast HTTP/1.1\r\nHost:");
  EXPECT_TRUE(partial.WaitClosed(5s));
  EXPECT_EQ(partial.Pending(), "");

  // A kept-alive connection left idle.
  RawConn idle(port_);
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle.ReadResponse(), HasSubstr("200 OK"));
  EXPECT_TRUE(idle.WaitClosed(5s));

  // A body that stops arriving before the handler runs: the connection,
  // and what the body held, goes.
  RawConn stalled(port_);
  stalled.Send("POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n" + std::string(100'000, 'x'));
  EXPECT_TRUE(stalled.WaitClosed(5s));
  EXPECT_EQ(stalled.Pending(), "");
  EXPECT_TRUE(Eventually([&] { return server_->Stats().body_memory_bytes == 0 && server_->Stats().spool_files == 0; }));

  // A body the handler streams that stops arriving: the handler's read fails.
  RawConn body(port_);
  body.Send("POST /slow-body HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n" + std::string(1000, 'x'));
  ASSERT_TRUE(read_failed.Wait());
  EXPECT_TRUE(deadline_kind);
}

TEST_F(ServerTest, WriteTimeOutFailsTheWriter) {
  Gate failed;
  router_.Handle("GET", "/flood", [&](ResponseWriter& w, Request&) {
    std::string mb(1 << 20, 'z');
    for (int i = 0; i < 1024; ++i) {
      if (auto st = w.Write(mb); !st) break;
    }
    failed.Open();
  });
  ServerOptions options;
  options.write_timeout = 300ms;
  Start(options);
  RawConn reader_that_never_reads(port_);
  reader_that_never_reads.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(failed.Wait(20s));
}

TEST_F(ServerTest, StreamsAnswerAndRequestIncrementally) {
  Gate first_seen;
  router_.Handle("GET", "/stream", [&](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/event-stream");
    (void)w.Write("first");
    (void)w.Flush();
    // The client confirms it has the first part before the second is made.
    if (!first_seen.Wait()) return;
    (void)w.Write("second");
  });
  Gate first_piece_read;
  Gate second_piece_sent;
  router_.Handle("POST", "/count", [&](ResponseWriter& w, Request& r) {
    std::string got;
    char buf[4096];
    int reads = 0;
    while (true) {
      auto n = r.Body().Read(buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
      if (++reads == 1) {
        first_piece_read.Open();
        second_piece_sent.Wait();
      }
    }
    (void)w.Write(got);
  });
  ServerOptions options;
  options.stream_body = [](const Request& r) { return r.RawPath() == "/count"; };
  Start(options);

  RawConn conn(port_);
  conn.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = conn.ReadUntil("first", 5s);
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\n5\r\nfirst"));
  first_seen.Open();
  EXPECT_THAT(conn.ReadUntil("0\r\n\r\n"), HasSubstr("6\r\nsecond\r\n"));

  // The handler sees the first chunk while the rest is still unsent.
  RawConn up(port_);
  up.Send("POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n");
  ASSERT_TRUE(first_piece_read.Wait());
  up.Send("3\r\nefg\r\n0\r\n\r\n");
  second_piece_sent.Open();
  EXPECT_THAT(up.ReadResponse(), ::testing::EndsWith("abcdefg"));
}

TEST_F(ServerTest, ExpectContinue) {
  router_.Handle("PUT", "/echo", [](ResponseWriter& w, Request& r) {
    auto body = r.Body().ReadAll();
    (void)w.Write(body ? *body : "error");
  });
  router_.Handle("PUT", "/refuse", [](ResponseWriter& w, Request&) { w.WriteHeader(403); });
  // A taken body is asked for at once; a streamed one when the handler reads.
  ServerOptions options;
  options.stream_body = [](const Request& r) { return r.RawPath() == "/refuse"; };
  Start(options);
  RawConn conn(port_);
  conn.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  conn.Send("hello");
  EXPECT_THAT(conn.ReadResponse(), ::testing::EndsWith("hello"));

  // Refused without reading: the body never comes, so the connection ends.
  RawConn refused(port_);
  refused.Send("PUT /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000000\r\n\r\n");
  std::string resp = refused.ReadResponse();
  EXPECT_THAT(resp, HasSubstr("403 Forbidden"));
  EXPECT_THAT(resp, HasSubstr("Connection: close"));
  EXPECT_TRUE(refused.WaitClosed(5s));
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndServerGoesOn) {
  router_.Handle("GET", "/boom", [](ResponseWriter& w, Request&) {
    w.WriteHeader(201);
    (void)w.Write("partial");
    throw std::runtime_error("database exploded");
  });
  router_.Handle("GET", "/late-boom", [](ResponseWriter& w, Request&) {
    (void)w.Write("streamed");
    (void)w.Flush();
    throw std::runtime_error("too late");
  });
  router_.Handle("GET", "/ok", [](ResponseWriter& w, Request&) { (void)w.Write("fine"); });
  Start();

  RawConn conn(port_);
  conn.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string resp = conn.ReadResponse();
  EXPECT_THAT(resp, HasSubstr("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(resp, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(resp, ::testing::EndsWith(R"({"errors":[{"code":"INTERNAL_ERROR","message":"Internal Server Error"}]})"));
  EXPECT_THAT(resp, Not(HasSubstr("partial")));
  EXPECT_THAT(resp, Not(HasSubstr("database exploded")));  // internals stay in the log
  ASSERT_EQ(Logs().size(), 1u);
  EXPECT_THAT(Logs()[0], HasSubstr("http: panic serving 127.0.0.1:"));
  EXPECT_THAT(Logs()[0], HasSubstr("database exploded"));
  conn.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(conn.ReadResponse(), ::testing::EndsWith("fine"));

  // Once the head is out nothing can be fixed: the answer is cut off.
  RawConn late(port_);
  late.Send("GET /late-boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(late.WaitClosed(5s));
  EXPECT_THAT(late.Pending(), HasSubstr("streamed"));
  EXPECT_THAT(late.Pending(), Not(HasSubstr("0\r\n\r\n")));
}

TEST_F(ServerTest, ErrorAnswerHook) {
  router_.Handle("GET", "/boom", [](ResponseWriter&, Request&) { throw 42; });
  ServerOptions options;
  options.error_answer = [](std::string_view what) {
    return ErrorAnswer{"application/json", R"({"errors":[{"message":")" + std::string(what) + R"(","status":500}]})"};
  };
  Start(options);
  RawConn conn(port_);
  conn.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(conn.ReadResponse(),
              ::testing::EndsWith(R"({"errors":[{"message":"unknown exception","status":500}]})"));
}

TEST_F(ServerTest, FullQueueAnswers503) {
  Gate release;
  std::atomic<int> entered = 0;
  router_.Handle("GET", "/block", [&](ResponseWriter& w, Request&) {
    ++entered;
    release.Wait();
    (void)w.Write("done");
  });
  ServerOptions options;
  options.worker_threads = 1;
  options.max_worker_threads = 1;
  options.max_queued_requests = 1;
  Start(options);
  RawConn running(port_);
  running.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return entered == 1; }));
  // One worker is busy and the queue holds one: of three more requests one
  // waits and two are refused at once, whichever order they arrive in.
  std::vector<std::unique_ptr<RawConn>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<RawConn>(port_));
    more.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::vector<std::string> answers(3);
  ASSERT_TRUE(Eventually([&] {
    int refused = 0;
    for (int i = 0; i < 3; ++i) {
      if (answers[i].empty()) answers[i] = more[i]->ReadResponse(20ms);
      refused += answers[i].find("503 Service Unavailable") != std::string::npos;
    }
    return refused == 2;
  }));
  release.Open();
  EXPECT_THAT(running.ReadResponse(), ::testing::EndsWith("done"));
  for (int i = 0; i < 3; ++i) {
    if (answers[i].empty()) {
      EXPECT_THAT(more[i]->ReadResponse(), ::testing::EndsWith("done"));
    }
  }
  EXPECT_EQ(entered, 2);
}

TEST_F(ServerTest, HijackForConnect) {
  ServerOptions options;
  options.error_log = [](std::string_view) {};
  auto handler = [](ResponseWriter& w, Request& r) {
    if (r.Method() != "CONNECT") {
      w.WriteHeader(400);
      return;
    }
    auto conn = w.Hijack();
    if (!conn) return;
    auto& c = **conn;
    (void)c.Write("HTTP/1.1 200 Connection established\r\n\r\n" + r.Host() + "|");
    std::string pending = c.TakeBuffered();
    char buf[256];
    while (true) {
      if (pending.empty()) {
        auto n = c.Read(buf);
        if (!n || *n == 0) return;
        pending.assign(buf, *n);
      }
      for (char& ch : pending) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!c.Write(pending)) return;
      pending.clear();
    }
  };
  server_ = std::make_unique<Server>(options, handler);
  ASSERT_TRUE(server_->Start());
  port_ = server_->Port();

  RawConn conn(port_);
  conn.Send("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\nhello ");
  EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(conn.ReadUntil("HELLO "), "example.test:443|HELLO ");
  conn.Send("world");
  EXPECT_EQ(conn.ReadUntil("WORLD"), "WORLD");
  // An open tunnel is a request in flight: a stop waits for it, then ends it.
  auto st = server_->Stop(200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(conn.WaitClosed(5s));
}

// A CONNECT tunnel handed back to the server: its requests, a nested
// CONNECT included, are served like those of an accepted connection.
TEST_F(ServerTest, ServeConnectionServesAHandedOverTunnel) {
  HandTunnelsBack([this](std::unique_ptr<HijackedConn> conn) { return server_->ServeConnection(std::move(conn)); });
  router_.Handle("GET", "/inside", [](ResponseWriter& w, Request& r) { (void)w.Write("inside " + r.Host()); });
  Start();
  RawConn conn(port_);
  conn.Send("CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n");
  EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  conn.Send("CONNECT b.test:443 HTTP/1.1\r\nHost: b.test:443\r\n\r\n");
  EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  conn.Send("GET /inside HTTP/1.1\r\nHost: b.test\r\n\r\n");
  EXPECT_THAT(conn.ReadUntil("inside b.test"), HasSubstr("inside b.test"));
}

// Handed-over tunnels that end the client's TLS with a certificate chosen
// by server name, on a plain server and inside the TLS of a TLS server
// (whose hijacked connection keeps its TLS state).
TEST_F(ServerTest, ServeConnectionWithCertificatesChosenByServerName) {
  const auto pki = testing::MakePki();
  for (bool tls_server : {false, true}) {
    SCOPED_TRACE(tls_server ? "TLS server" : "plain server");
    std::mutex mu;
    std::vector<std::string> names;
    std::vector<std::string> handshake_errors;
    std::atomic<int> open = 0;
    TlsServerOptions chooser;
    chooser.select_certificate = [&](std::string_view name) -> Result<TlsCertificate> {
      std::lock_guard lock(mu);
      names.emplace_back(name);
      if (name != "localhost") return Fail(Error("no certificate for this name"));
      return TlsCertificate{pki.server_cert_pem + pki.ca_pem, pki.server_key_pem};
    };
    auto inner_tls = ServerTls::New(chooser);
    ASSERT_TRUE(inner_tls) << inner_tls.error().Text();
    Router router;
    Server* self = nullptr;
    router.Use([&](ResponseWriter& w, Request& r, const Next& next) {
      if (r.Method() != "CONNECT") return next(w, r);
      auto conn = w.Hijack();
      ASSERT_TRUE(conn) << conn.error().Text();
      ASSERT_TRUE((*conn)->Write("HTTP/1.1 200 OK\r\n\r\n"));
      ServeOptions how;
      how.tls = *inner_tls;
      how.remote_addr = r.RemoteAddr();
      ++open;
      how.on_close = [&open] { --open; };
      how.on_handshake_error = [&](const Error& e) {
        std::lock_guard lock(mu);
        handshake_errors.push_back(e.Text());
      };
      EXPECT_TRUE(self->ServeConnection(std::move(*conn), std::move(how)));
    });
    router.Handle("GET", "/inside", [](ResponseWriter& w, Request& r) {
      (void)w.Write(fmt::format("inside {} tls={} from {}", r.Host(), r.Tls(), r.RemoteAddr().substr(0, 10)));
    });
    ServerOptions options;
    options.error_log = [](std::string_view) {};
    if (tls_server) {
      auto t = std::make_shared<TlsServerOptions>();
      t->cert_pem = pki.server_cert_pem;
      t->key_pem = pki.server_key_pem;
      options.tls = t;
    }
    Server server(options, router.AsHandler());
    self = &server;
    ASSERT_TRUE(server.Start());
    auto get = [&](const std::string& host) {
      ClientOptions o;
      o.tls.ca_pem = pki.ca_pem;
      o.tls.proxy_ca_pem = pki.ca_pem;
      o.keep_alive = false;
      Client client(o);
      ClientRequest req;
      req.url = "https://" + host + "/inside";
      req.proxy = RequestProxy{std::string(tls_server ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.Port()),
                               "", ""};
      return client.Do(zv::Context::Background(), req);
    };
    auto got = get("localhost");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, "inside localhost tls=true from 127.0.0.1:");
    // A name the chooser has nothing for fails that handshake only.
    EXPECT_FALSE(get("elsewhere.test"));
    EXPECT_TRUE(Eventually([&] { return open == 0; }));
    std::lock_guard lock(mu);
    EXPECT_EQ(names, (std::vector<std::string>{"localhost", "elsewhere.test"}));
    EXPECT_EQ(handshake_errors.size(), 1u);
    (void)server.Stop(1s);
  }
  // Neither a certificate nor a chooser: nothing to present.
  EXPECT_FALSE(ServerTls::New(TlsServerOptions{}));
}

// Bytes a client sends right behind its CONNECT head are its first request.
TEST_F(ServerTest, ServeConnectionServesBytesSentAheadOfTheAnswer) {
  HandTunnelsBack([this](std::unique_ptr<HijackedConn> conn) {
    return server_->ServeConnection(std::move(conn), ServeOptions{});
  });
  router_.Handle("GET", "/inside", [](ResponseWriter& w, Request& r) { (void)w.Write("inside " + r.Host()); });
  Start();
  RawConn conn(port_);
  conn.Send("CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\nGET /inside HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_THAT(conn.ReadUntil("inside a.test"), HasSubstr("inside a.test"));
}

TEST_F(ServerTest, ServeConnectionRefusesWhatItCannotServe) {
  Server stopped(ServerOptions{}, router_.AsHandler());
  router_.Handle("CONNECT", "/", [](ResponseWriter&, Request&) {});
  router_.Use([&stopped](ResponseWriter& w, Request& r, const Next& next) {
    if (r.Method() != "CONNECT") return next(w, r);
    auto conn = w.Hijack();
    ASSERT_TRUE(conn);
    // Not started: refused.
    EXPECT_FALSE(stopped.ServeConnection(std::move(*conn)));
  });
  Start();
  EXPECT_FALSE(server_->ServeConnection(nullptr));
  RawConn conn(port_);
  conn.Send("CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n");
  EXPECT_TRUE(conn.WaitClosed(5s));
}

TEST_F(ServerTest, GracefulStopFinishesTheSlowRequest) {
  Gate entered;
  Gate release;
  router_.Handle("GET", "/slow", [&](ResponseWriter& w, Request&) {
    entered.Open();
    release.Wait();
    (void)w.Write("slow done");
  });
  router_.Handle("GET", "/fast", [](ResponseWriter& w, Request&) { (void)w.Write("fast"); });
  Start();

  RawConn idle(port_);
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle.ReadResponse(), ::testing::EndsWith("fast"));

  RawConn slow(port_);
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.Wait());

  auto stopped = std::async(std::launch::async, [&] { return server_->Stop(10s); });
  // Idle connections go at once; new ones are refused.
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_TRUE(Eventually([&] {
    try {
      RawConn probe(port_);
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);

  release.Open();
  std::string resp = slow.ReadResponse();
  EXPECT_THAT(resp, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(resp, ::testing::EndsWith("slow done"));
  EXPECT_TRUE(stopped.get());
}

TEST_F(ServerTest, StopEndsRequestsWhenGraceRunsOut) {
  Gate entered;
  std::atomic<bool> saw_end = false;
  router_.Handle("GET", "/stuck", [&](ResponseWriter& w, Request& r) {
    entered.Open();
    saw_end = r.Context().WaitFor(20s);
    (void)w.Write("too late");
  });
  Start();
  RawConn conn(port_);
  conn.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.Wait());
  auto st = server_->Stop(200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(saw_end);
  EXPECT_TRUE(conn.WaitClosed(5s));
  EXPECT_THAT(conn.Pending(), Not(HasSubstr("too late")));
}

// Lowers the process's descriptor limit to a few above what is open now, and
// fills it with connections to a port; undone (limit and sockets) at the end.
class DescriptorSqueeze {
 public:
  explicit DescriptorSqueeze(int port) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = OpenDescriptors() + 6;
    setrlimit(RLIMIT_NOFILE, &low);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    }
  }
  ~DescriptorSqueeze() { Release(); }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  static rlim_t OpenDescriptors() {
    rlim_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (::readdir(d) != nullptr) ++n;
      ::closedir(d);
    }
    return n;
  }
  rlimit saved_{};
  std::vector<int> fds_;
};

// Out of descriptors, accept fails; the server logs, retries, and serves
// again once descriptors are free, or stops cleanly while still retrying.
TEST_F(ServerTest, DescriptorExhaustion) {
  router_.Handle("GET", "/ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  for (bool stop_while_exhausted : {false, true}) {
    SCOPED_TRACE(stop_while_exhausted ? "stop while exhausted" : "recover");
    Start();
    {
      DescriptorSqueeze squeeze(port_);
      ASSERT_TRUE(Eventually([&] {
        for (const auto& line : Logs()) {
          if (line.find("Accept error") != std::string::npos) return true;
        }
        return false;
      }));
      if (stop_while_exhausted) {
        EXPECT_TRUE(server_->Stop(2s));
        server_.reset();
        continue;
      }
    }
    Client client(ClientOptions{});
    EXPECT_TRUE(Eventually([&] {
      auto r = client.Get(zv::Context::Background(), Url("/ok"));
      return r && r->status == 200 && r->body == "ok";
    }));
    EXPECT_TRUE(server_->Stop(2s));
    server_.reset();
    std::lock_guard lock(mu_);
    logs_.clear();
  }
}

TEST(ServerListenTest, Failures) {
  Server taken(ServerOptions{}, [](ResponseWriter&, Request&) {});
  ASSERT_TRUE(taken.Start());
  auto bad_tls = [](std::string version, std::string cert) {
    auto tls = std::make_shared<TlsServerOptions>();
    auto pki = testing::MakePki();
    tls->cert_pem = cert.empty() ? pki.server_cert_pem : cert;
    tls->key_pem = pki.server_key_pem;
    tls->min_version = version;
    return tls;
  };
  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    std::shared_ptr<const TlsServerOptions> tls;
  };
  const Case cases[] = {
      {"no port", {"127.0.0.1"}, nullptr},
      {"port in use", {taken.Addresses()[0]}, nullptr},
      {"unknown host", {"no-such-host.invalid:0"}, nullptr},
      {"old TLS version", {"127.0.0.1:0"}, bad_tls("1.0", "")},
      {"broken certificate", {"127.0.0.1:0"}, bad_tls("1.2", "not a certificate")},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.addresses = c.addresses;
    options.tls = c.tls;
    Server server(options, [](ResponseWriter&, Request&) {});
    EXPECT_FALSE(server.Start()) << c.name;
  }
  EXPECT_TRUE(taken.Stop(1s));
}

class TlsServerTest : public ServerTest {
 protected:
  void StartTls(bool require_client_cert) {
    pki_ = testing::MakePki();
    auto tls = std::make_shared<TlsServerOptions>();
    tls->cert_pem = pki_.server_cert_pem;
    tls->key_pem = pki_.server_key_pem;
    tls->min_version = "1.3";
    if (require_client_cert) tls->client_ca_pem = pki_.ca_pem;
    router_.Handle("GET", "/secure", [](ResponseWriter& w, Request& r) { (void)w.Write(r.Tls() ? "tls" : "plain"); });
    ServerOptions options;
    options.tls = tls;
    Start(options);
  }
  Result<ClientResponse> Call(TlsClientOptions tls) {
    ClientOptions options;
    options.tls = std::move(tls);
    Client client(options);
    return client.Get(zv::Context::Background(), "https://localhost:" + std::to_string(port_) + "/secure");
  }
  TlsClientOptions Trusting(bool with_client_cert = false) const {
    TlsClientOptions t;
    t.ca_pem = pki_.ca_pem;
    if (with_client_cert) {
      t.cert_pem = pki_.client_cert_pem;
      t.key_pem = pki_.client_key_pem;
    }
    return t;
  }
  testing::Pki pki_;
};

TEST_F(TlsServerTest, ServerCertificateIsVerified) {
  StartTls(false);
  auto ok = Call(Trusting());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "tls");

  auto unknown_ca = Call(TlsClientOptions{});
  ASSERT_FALSE(unknown_ca);
  EXPECT_THAT(unknown_ca.error().Text(), HasSubstr("Get \"https://localhost:"));

  TlsClientOptions no_verify;
  no_verify.verify = false;
  auto unchecked = Call(no_verify);
  EXPECT_TRUE(unchecked);

  // Plain HTTP on the TLS port gets no answer.
  RawConn plain(port_);
  plain.Send("GET /secure HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain.WaitClosed(5s));
  EXPECT_THAT(plain.Pending(), Not(HasSubstr("tls")));
}

TEST_F(TlsServerTest, ClientCertificateWhenRequired) {
  StartTls(true);
  EXPECT_FALSE(Call(Trusting()));
  auto ok = Call(Trusting(true));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "tls");
}

// A blocking TLS client that trusts anything: enough to see what the server
// writes to one connection, or to stop reading it.
class TlsConn {
 public:
  explicit TlsConn(int port) : raw_(port), ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    SSL_set_fd(ssl_, raw_.NativeHandle());
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsConn() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool Connected() const { return connected_; }
  bool Send(std::string_view data) { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size()); }
  // One answer with a declared length: head and body; "" when it breaks off.
  std::pair<std::string, std::string> ReadAnswer() {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return {};
    }
    const auto split = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, split);
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return {};
    const std::size_t length = std::stoul(head.substr(at + 16));
    while (buf_.size() < split + length) {
      if (!Fill()) return {};
    }
    std::string body = buf_.substr(split, length);
    buf_.erase(0, split + length);
    return {head, body};
  }
  // Reads about `n` bytes and forgets them.
  void Skip(std::size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    buf_.clear();
  }

 private:
  bool Fill() {
    char chunk[65536];
    const int n = SSL_read(ssl_, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  RawConn raw_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  bool connected_ = false;
  std::string buf_;
};

// Large bodies over TLS leave through records sent straight to the socket;
// what reaches the client, and the connection after it, must not show it.
TEST_F(TlsServerTest, LargeBodiesArriveWholeAndTheConnectionGoesOn) {
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  const std::string small = "ab", mid(100 * 1024, 'm');
  const std::string whole = small + big + small + mid;
  router_.Handle("GET", "/big", [&](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Length", std::to_string(whole.size()));
    for (const std::string* part : std::initializer_list<const std::string*>{&small, &big, &small, &mid}) {
      ASSERT_TRUE(w.Write(*part));
    }
  });
  StartTls(false);
  TlsConn conn(port_);
  ASSERT_TRUE(conn.Connected());
  for (const char* path : {"/big", "/big", "/secure"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(conn.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto [head, body] = conn.ReadAnswer();
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(body.size(), std::string_view(path) == "/big" ? whole.size() : 3u);
    EXPECT_TRUE(body == (std::string_view(path) == "/big" ? whole : "tls"));
  }
}

// A client that stops reading, or goes away, fails the handler's write (by
// the write time-out, or at once) and leaves the server serving.
TEST_F(TlsServerTest, LargeWritesToAStalledOrVanishedClientFail) {
  struct Case {
    std::string name;
    bool read_then_close;
  };
  const std::vector<Case> cases = {{"never reads", false}, {"reads a little, then closes", true}};
  std::atomic<Gate*> failed_gate{nullptr};
  router_.Handle("GET", "/flood", [&](ResponseWriter& w, Request&) {
    std::string mb(1 << 20, 'z');
    for (int i = 0; i < 1024; ++i) {
      if (auto st = w.Write(mb); !st) break;
    }
    failed_gate.load()->Open();
  });
  router_.Handle("GET", "/secure", [](ResponseWriter& w, Request& r) { (void)w.Write(r.Tls() ? "tls" : "plain"); });
  pki_ = testing::MakePki();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate failed;
    failed_gate = &failed;
    auto tls = std::make_shared<TlsServerOptions>();
    tls->cert_pem = pki_.server_cert_pem;
    tls->key_pem = pki_.server_key_pem;
    ServerOptions options;
    options.tls = tls;
    options.write_timeout = 300ms;
    Start(options);
    {
      TlsConn conn(port_);
      ASSERT_TRUE(conn.Connected());
      ASSERT_TRUE(conn.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
      if (c.read_then_close) {
        conn.Skip(3 << 20);
      } else {
        EXPECT_TRUE(failed.Wait(20s));
      }
    }
    EXPECT_TRUE(failed.Wait(20s));
    auto ok = Call(Trusting());
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->body, "tls");
    (void)server_->Stop(2s);
    server_.reset();
  }
}

}  // namespace
}  // namespace zv::platform::http
