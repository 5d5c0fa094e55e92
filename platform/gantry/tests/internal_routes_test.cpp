// The engine's internal routes beyond quick string answers: slow handlers on
// their own executor, and file answers streamed in chunks, over HTTP/1.1 and
// HTTP/2 (curl as the client, so the process's memory is the engine's).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gantry/server.h"
#include "platform/gantry/tests/test_backend.h"
#include "platform/testing/sync.h"

namespace zv::platform::gantry {
namespace {

using namespace std::chrono_literals;
using testing::Checksum;
using testing::FillStream;
using testing::Scratch;
using platform::testing::Eventually;

struct Protocol {
  const char* name;
  const char* curl_flag;
  const char* version;  // as curl's %{http_version} prints it
};
constexpr Protocol kProtocols[] = {{"HTTP/1.1", "--http1.1", "1.1"}, {"HTTP/2", "--http2-prior-knowledge", "2"}};

struct Answer {
  int status = 0;
  std::string version;
  uint64_t size = 0;
  uint64_t sum = 0;
  std::string head;  // the first bytes of the body (of the header block with -I)
};

// One curl run; the body is read from its standard output as it comes,
// summed and counted, never kept whole.
Answer Fetch(uint16_t port, const std::string& path, const Protocol& proto, const std::string& args = "") {
  Scratch scratch;
  const std::string meta = scratch.Path("meta");
  const std::string cmd = std::string("curl -sS --max-time 60 ") + proto.curl_flag + " " + args +
                          " -w '%{stderr}%{http_code} %{http_version}' -o - 'http://127.0.0.1:" +
                          std::to_string(port) + path + "' 2>'" + meta + "'";
  Answer a;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return a;
  std::vector<char> buf(64 * 1024);
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) {
    if (a.head.size() < 512) a.head.append(buf.data(), std::min(n, 512 - a.head.size()));
    a.sum = Checksum(a.sum, buf.data(), n);
    a.size += n;
  }
  ::pclose(f);
  std::ifstream in(meta);
  in >> a.status >> a.version;
  return a;
}

// "VmRSS" or "VmHWM" of this process, in bytes.
uint64_t ProcMemory(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(line.find(':') + 1)) * 1024;
  }
  return 0;
}

// Resets the peak RSS to the current one.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// Holds the slow handlers until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [this] { return open_; });
  }
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

GlobalConfig ApiOnly() {
  GlobalConfig g;
  g.entryPoints["api"].address = "127.0.0.1:0";
  g.api.emplace();
  CompleteGlobalConfig(g);
  return g;
}

TEST(InternalRoutesTest, SlowHandlersLeaveQuickRoutesAnswering) {
  for (const Protocol& proto : kProtocols) {
    SCOPED_TRACE(proto.name);
    // As many blocked slow calls as the API pool has workers: on that pool
    // they would leave no worker for the quick calls.
    Server engine(ApiOnly(), Server::Options{.threads = 1, .api_threads = 2, .slow_api_threads = 2, .slow_api_queue = 2});
    Gate gate;
    InternalRouter* router = engine.InternalRouterOf("api");
    ASSERT_NE(router, nullptr);
    router->Handle({"GET"}, "/slow", [&gate](const ApiRequest&, ApiResponse& res) {
      gate.Wait();
      res.body = "slow";
    }, true);
    router->Handle({"GET"}, "/quick", [](const ApiRequest&, ApiResponse& res) { res.body = "quick"; });
    ASSERT_TRUE(engine.Start());
    const uint16_t port = engine.Port("api");

    std::vector<Answer> slow(2);
    std::vector<std::thread> slow_calls;
    for (auto& a : slow) slow_calls.emplace_back([&a, port, &proto] { a = Fetch(port, "/slow", proto); });
    ASSERT_TRUE(gate.AwaitWaiting(2));
    // Both run: the executor has no room left, the next is refused.
    EXPECT_EQ(Fetch(port, "/slow", proto).status, 503);

    std::vector<Answer> quick(16);
    std::vector<std::thread> quick_calls;
    for (auto& a : quick) quick_calls.emplace_back([&a, port, &proto] { a = Fetch(port, "/quick", proto); });
    for (auto& t : quick_calls) t.join();
    for (const Answer& a : quick) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.head, "quick");
      EXPECT_EQ(a.version, proto.version);
    }
    gate.Open();
    for (auto& t : slow_calls) t.join();
    for (const Answer& a : slow) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.head, "slow");
    }
    engine.Stop();
  }
}

TEST(InternalRoutesTest, FileAnswersStreamWithFlatMemory) {
  constexpr uint64_t kSize = 64ull << 20;
  Scratch scratch;
  const std::string kept = scratch.Path("kept.bin");
  uint64_t want_sum = 0;
  {
    std::ofstream out(kept, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (uint64_t off = 0; off < kSize; off += buf.size()) {
      FillStream(buf.data(), off, buf.size());
      want_sum = Checksum(want_sum, buf.data(), buf.size());
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    ASSERT_TRUE(out.flush());
  }
  Server engine(ApiOnly(), Server::Options{.threads = 1});
  engine.SetLogHook([](LogLevel, std::string_view msg) { std::fprintf(stderr, "engine: %.*s\n", int(msg.size()), msg.data()); });
  InternalRouter* router = engine.InternalRouterOf("api");
  ASSERT_NE(router, nullptr);
  // "/file/kept" answers the file and keeps it; "/file/<name>" answers a
  // copy named so and removes it; "/file/missing" and "/file/folder" fail.
  std::atomic<int> whole{0}, cut{0};
  router->Handle({"GET", "HEAD"}, "/file/{name}", [&](const ApiRequest& req, ApiResponse& res) {
    const std::string& name = req.params.at("name");
    res.file_done = [&whole, &cut](bool all) { ++(all ? whole : cut); };
    res.headers.set("Content-Type", "application/zip");
    res.headers.set("Content-Length", "1");  // the file's size wins
    if (name == "kept") {
      res.file = kept;
      return;
    }
    res.file = scratch.Path(name);
    res.remove_file = true;
    if (name == "folder") std::filesystem::create_directories(res.file);
    if (name == "missing" || name == "folder") return;
    std::filesystem::copy_file(kept, res.file);
  }, true);
  ASSERT_TRUE(engine.Start());
  const uint16_t port = engine.Port("api");

  for (const Protocol& proto : kProtocols) {
    SCOPED_TRACE(proto.name);
    struct Case {
      const char* name;
      std::string path;
      bool removed;
    };
    for (const Case& c : {Case{"kept", "/file/kept", false},
                          Case{"temporary", "/file/temp-" + std::string(proto.curl_flag + 2), true}}) {
      SCOPED_TRACE(c.name);
      const uint64_t before = ProcMemory("VmRSS");
      ASSERT_TRUE(ResetPeak());
      // A slow reader: what the engine has not sent must wait on disk.
      Answer a = Fetch(port, c.path, proto, "--limit-rate 64M");
      const uint64_t peak = ProcMemory("VmHWM");
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.version, proto.version);
      EXPECT_EQ(a.size, kSize);
      EXPECT_EQ(a.sum, want_sum);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
      // (The sanitizers hold freed memory back for a while, so the peak
      // means nothing under them.)
      // A whole answer in memory would add 64 MiB (twice, for a copy).
      EXPECT_LT(peak, before + (16ull << 20)) << "RSS grew from " << before << " to " << peak;
#else
      (void)peak;
      (void)before;
#endif
      if (c.removed) {
        EXPECT_FALSE(std::filesystem::exists(scratch.Path(c.path.substr(6))));
      }
      EXPECT_TRUE(std::filesystem::exists(kept));
    }
    struct Failure {
      const char* name;
      std::string path;
      int status;
    };
    for (const Failure& f : {Failure{"missing file", "/file/missing", 500}, Failure{"a folder", "/file/folder", 500}}) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(Fetch(port, f.path, proto).status, f.status);
    }
    // HEAD: the length, no body, and the temporary file still goes.
    Answer head = Fetch(port, "/file/head-only", proto, "-I");
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.head.find(std::to_string(kSize)), std::string::npos) << head.head;
    EXPECT_FALSE(std::filesystem::exists(scratch.Path("head-only")));
  }
  // Told once per answer, maybe after the client has it all: two answers
  // whole per protocol; a missing file, a folder and a HEAD not.
  Eventually([&] { return whole.load() + cut.load() >= 10; }, 30s, 5ms);
  EXPECT_EQ(whole.load(), 4);
  EXPECT_EQ(cut.load(), 6);
  engine.Stop();
}

}  // namespace
}  // namespace zv::platform::gantry
