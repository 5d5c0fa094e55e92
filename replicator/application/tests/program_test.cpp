// The replicator program as a user starts it, against the stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "platform/http/server/server.h"
#include "platform/http/testing/hostile.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/io/io.h"
#include "platform/testing/temp_dir.h"
#include "replicator/application/tests/fixture.h"
#include "replicator/services/http_client.h"
#include "testing/process/log_rotation.h"
#include "testing/process/process.h"
#include "testing/standin/standin.h"

namespace zv::replicator::application {
namespace {

namespace proc = zv::testing::process;
namespace standin = zv::testing::standin;

constexpr const char* kJoinKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A product home with the replicator's configuration and connection file.
struct Node {
  // `router_port` 0: no router.
  explicit Node(standin::Standin& s, int router_port = 0) : port(proc::FreePort()), profiling_port(proc::FreePort()) {
    const std::string etc = home.Path() + "/var/etc";
    std::filesystem::create_directories(etc + "/replicator");
    std::filesystem::create_directories(etc + "/security");
    testing::WriteFile(etc + "/security/join.key", kJoinKey);
    const std::string router = router_port == 0 ? "router:\n  enabled: false\n"
                                                : "router:\n  enabled: true\n  entrypoints:\n    internalPort: " +
                                                      std::to_string(router_port) + "\n";
    testing::WriteFile(etc + "/system.yaml", router + "replicator:\n  port: " + std::to_string(port) +
                                                 "\n  blobStoreType: fs\n  profiling:\n    port: " +
                                                 std::to_string(profiling_port) + "\n    allowedHost: 127.0.0.1\n");
    auto token = s.IssueAdminToken("zvrp@test");
    if (!token) throw std::runtime_error(token.error().Text());
    testing::WriteFile(etc + "/replicator/replicator.depotrix.yaml",
                       "baseUrl: " + s.RepositoryUrl() + "\naccessToken: " + *token + "\ndtxNodeId: node-1\n");
  }
  // `env`: more variables ("NAME=value") for the program.
  std::unique_ptr<proc::Process> Start(std::vector<std::string> env = {}) {
    std::string error;
    proc::Options o;
    o.argv = {ZV_REPLICATOR_BINARY};
    o.env = {"ZV_PRODUCT_HOME=" + home.Path()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.log_path = home.Path() + "/out.log";
    auto p = proc::Process::Start(o, &error);
    if (!p) throw std::runtime_error(error);
    return p;
  }
  // Status and body of a call to the replicator.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path,
                                   const std::map<std::string, std::string>& headers = {}) const {
    services::HttpClient client{services::TransportOptions{}};
    auto resp = client.DoRequest(method, "http://127.0.0.1:" + std::to_string(port) + path, nullptr, headers, 0,
                                 std::chrono::seconds(30));
    if (!resp || !resp->body) return {0, ""};
    auto body = zv::platform::io::ReadAll(*resp->body, 1 << 16);
    return {resp->status, body ? *body : ""};
  }
  std::string Ping() const { return Call("PATCH", "/api/v1/ping").second; }
  zv::platform::testing::TempDir home{"zv-rpprog"};
  int port;
  int profiling_port;
};

std::size_t Registrations(const standin::Standin& s, int status) {
  std::size_t n = 0;
  for (const auto& r : s.Requests()) n += r.method == "POST" && r.path.ends_with("/api/replicator/register") && r.status == status;
  return n;
}

std::unique_ptr<standin::Standin> StartStandin() {
  standin::Options o;
  o.join_key_hex = kJoinKey;
  auto s = standin::Standin::Start(o);
  if (!s) throw std::runtime_error(s.error().Text());
  return std::move(*s);
}

TEST(ReplicatorProgramTest, ServesRegistersAndStopsCleanlyOnSigterm) {
  auto s = StartStandin();
  Node node(*s);
  auto p = node.Start();
  ASSERT_TRUE(p->WaitForPort(node.port)) << p->Log();
  EXPECT_EQ(node.Ping(), "OK");
  ASSERT_TRUE(proc::PollUntil([&] { return Registrations(*s, 200) == 1; })) << p->Log();
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->Log();
  const std::string log = proc::ReadFile(node.home.Path() + "/var/log/replicator-service.log");
  EXPECT_NE(log.find("replicator service id:zvrp@"), std::string::npos) << log;
  EXPECT_NE(log.find("replicator registered successfully."), std::string::npos) << log;
  EXPECT_NE(log.find("Replicator is stopping on signal 15"), std::string::npos) << log;
  // The request and metrics logs are there, and empty: nothing is written
  // through them.
  for (const char* name : {"replicator-request.log", "replicator-metrics.log"}) {
    const std::string path = node.home.Path() + "/var/log/" + name;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    EXPECT_EQ(proc::ReadFile(path), "") << path;
  }
}

// logrotate's rename rotation under load: while clients ping, the service
// log is renamed and SIGHUP sent, twice. Every ping is answered, the log goes
// on in a new file each time and the replicator goes on.
TEST(ReplicatorProgramTest, HangupAfterRenameUnderLoadReopensTheLogAndServingGoesOn) {
  auto s = StartStandin();
  Node node(*s);
  auto p = node.Start();
  ASSERT_TRUE(p->WaitForPort(node.port)) << p->Log();
  const std::string log = node.home.Path() + "/var/log/replicator-service.log";
  ASSERT_TRUE(proc::PollUntil([&] { return std::filesystem::exists(log); }));
  EXPECT_EQ(proc::RotateUnderLoad(*p, {.logs = {log}, .report_log = log}, [&] { return node.Ping() == "OK"; }), "")
      << p->Log();
  EXPECT_NE(proc::ReadFile(log + ".1").find("Replicator configured successfully"), std::string::npos);
  EXPECT_NE(proc::ReadFile(log + ".2").find(proc::kLogsReopened), std::string::npos);
  EXPECT_EQ(node.Ping(), "OK");
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->Log();
}

// Joined and registered through the router's entry point (the stand-in
// serves it), checked administrators on the p2p flag, unregistered at the
// stop.
TEST(ReplicatorProgramTest, JoinsThroughTheRouterAndUnregistersAtTheStop) {
  auto s = StartStandin();
  Node node(*s, s->Port());
  auto p = node.Start();
  ASSERT_TRUE(p->WaitForPort(node.port)) << p->Log();
  auto regs = s->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  const std::string id = regs[0].service_id();
  EXPECT_TRUE(id.starts_with("zvrp@")) << id;
  EXPECT_EQ(regs[0].node_id(), "node-1");
  ASSERT_EQ(regs[0].endpoints_size(), 2);
  EXPECT_EQ(regs[0].endpoints(0).port(), node.port);
  EXPECT_EQ(regs[0].endpoints(0).paths(0).match(), "/replicator/(.*)");
  EXPECT_EQ(regs[0].health_check_endpoint().path(), "/api/v1/ping");

  const std::string flag = "/api/v3/p2p/configuration";
  EXPECT_EQ(node.Call("GET", flag).first, 403);
  EXPECT_EQ(node.Call("GET", flag, {{"Authorization", "Bearer"}}).first, 403);
  auto admin = s->IssueAdminToken(id);
  ASSERT_TRUE(admin);
  EXPECT_EQ(node.Call("GET", flag, {{"Authorization", "Bearer " + *admin}}),
            (std::pair<int, std::string>{200, R"({"enabled":false})"}));
  EXPECT_EQ(node.Call("POST", "/api/v3/p2p/peers"), (std::pair<int, std::string>{404, "404 page not found\n"}));

  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->Log();
  auto unregs = s->Unregistrations();
  ASSERT_EQ(unregs.size(), 1u);
  EXPECT_EQ(unregs[0].service_id(), id);
  EXPECT_EQ(unregs[0].node_id(), "node-1");
}

// Start-up waits for the connection file; a signal still stops it.
TEST(ReplicatorProgramTest, StopsWhileWaitingForTheConnectionFile) {
  auto s = StartStandin();
  Node node(*s);
  std::filesystem::remove(node.home.Path() + "/var/etc/replicator/replicator.depotrix.yaml");
  auto p = node.Start();
  ASSERT_TRUE(p->WaitForLog("Waiting for file")) << p->Log();
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->Log();
}

// A 401 after a 503 no longer ends a serving replicator: it retries.
TEST(ReplicatorProgramTest, KeepsServingWhenTheRegistrationIsRefused) {
  auto s = StartStandin();
  s->Script("POST", "/api/replicator/register", {503, "", "text/plain"});
  s->Script("POST", "/api/replicator/register", {401, "", "text/plain"});
  Node node(*s);
  auto p = node.Start();
  ASSERT_TRUE(p->WaitForPort(node.port)) << p->Log();
  ASSERT_TRUE(proc::PollUntil([&] { return Registrations(*s, 200) == 1; })) << p->Log();
  EXPECT_EQ(Registrations(*s, 503), 1u);
  EXPECT_EQ(Registrations(*s, 401), 1u);
  EXPECT_TRUE(p->Running());
  EXPECT_EQ(node.Ping(), "OK");
  EXPECT_EQ(p->Stop(SIGINT), 0) << p->Log();
}

TEST(ReplicatorProgramTest, APortInUseEndsWithTheListenError) {
  auto s = StartStandin();
  Node node(*s);
  zv::platform::http::ServerOptions o;
  o.addresses = {"127.0.0.1:" + std::to_string(node.port)};
  zv::platform::http::Server squatter(o, [](zv::platform::http::ResponseWriter& w, zv::platform::http::Request&) {
    w.WriteHeader(418);
  });
  ASSERT_TRUE(squatter.Start());
  auto p = node.Start();
  EXPECT_EQ(p->Wait(), 1) << p->Log();
  const std::string log = proc::ReadFile(node.home.Path() + "/var/log/replicator-service.log");
  EXPECT_NE(log.find("Replicator serving failed"), std::string::npos) << log;
  (void)squatter.Stop(std::chrono::seconds(1));
}

// One request with a header value too large to keep: answered 431, and the
// replicator goes on answering ping.
TEST(ReplicatorProgramTest, AHugeHeaderValueIsAnsweredAndPingGoesOn) {
  auto s = StartStandin();
  Node node(*s);
  auto p = node.Start();
  ASSERT_TRUE(p->WaitForPort(node.port)) << p->Log();
  EXPECT_NE(zv::platform::http::testing::SendHugeHeaderValue(node.port, "/api/v1/ping").find(" 431 "),
            std::string::npos);
  EXPECT_EQ(zv::platform::http::testing::PingStatus(node.port, "/api/v1/ping"), 200);
  EXPECT_TRUE(p->Running());
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->Log();
}

// 200 bulk uploads that each declare 10 MB, send 200 KB and stall: ping is
// answered within a second throughout, other requests succeed, and once the
// uploaders go the threads, descriptors and memory they held are freed.
TEST(ReplicatorProgramTest, StalledBulkUploadsStarveNothing) {
  namespace ht = zv::platform::http::testing;
  auto s = StartStandin();
  Node node(*s, s->Port());
  auto p = node.Start();
  ASSERT_TRUE(p->WaitForPort(node.port)) << p->Log();
  ASSERT_EQ(s->Registrations().size(), 1u);
  auto admin = s->IssueAdminToken(s->Registrations()[0].service_id());
  ASSERT_TRUE(admin);
  const std::string flag = "/api/v3/p2p/configuration";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ht::PingStatus(node.port, "/api/v1/ping"), 200);
  // The uploads' token checked once ahead, so that the figures below hold no
  // connections of the check's own.
  EXPECT_EQ(node.Call("POST", "/api/v1/bulk/upload/blob", {{"Authorization", "Bearer " + *admin}}).first, 400);
  const proc::Usage before = proc::ReadUsage(p->Pid());

  constexpr int kUploads = 200;
  const std::string sent(200 * 1024, 'b');
  std::vector<std::unique_ptr<ht::RawConn>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<ht::RawConn>(node.port));
    uploads.back()->Send("POST /api/v1/bulk/upload/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                         *admin + "\r\nX-Zvrp-Txid: tx" +
                         std::to_string(i) + "\r\nX-Multi-Upload-Sizes: 10000000\r\nX-Multi-Upload-Checksums: " +
                         std::string(64, 'a') + "\r\nX-Multi-Upload-Path: f\r\nContent-Length: 10000000\r\n\r\n" +
                         sent);
  }
  // Every upload is in (a socket each), and held there.
  ASSERT_TRUE(proc::PollUntil([&] { return proc::ReadUsage(p->Pid()).descriptors >= before.descriptors + kUploads; }))
      << proc::ReadUsage(p->Pid()).descriptors;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(ht::PingStatus(node.port, "/api/v1/ping"), 200) << i;
  EXPECT_EQ(node.Call("GET", flag, {{"Authorization", "Bearer " + *admin}}).first, 200);
  const proc::Usage during = proc::ReadUsage(p->Pid());

  uploads.clear();
  proc::Usage after;
  EXPECT_TRUE(proc::PollUntil(
      [&] {
        after = proc::ReadUsage(p->Pid());
        return after.descriptors <= before.descriptors + 2 && after.threads <= before.threads + 2 &&
               after.rss_kb <= before.rss_kb + 8 * 1024;
      },
      std::chrono::seconds(30)))
      << "before: " << before.threads << " threads, " << before.descriptors << " fds, " << before.rss_kb
      << " kB; during: " << during.threads << ", " << during.descriptors << ", " << during.rss_kb
      << "; after: " << after.threads << ", " << after.descriptors << ", " << after.rss_kb;
  EXPECT_EQ(ht::PingStatus(node.port, "/api/v1/ping"), 200);
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->Log();
}

// The bytes the process's open files under `dir` hold: its spool files,
// which have no name but are still open.
std::uint64_t SpoolBytes(pid_t pid, const std::string& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(e.path(), link_ec);
    if (link_ec || !target.string().starts_with(dir)) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

std::string BulkHead(const std::string& authorization, int i, std::uint64_t length) {
  return "POST /api/v1/bulk/upload/blob HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "X-Zvrp-Txid: tx" +
         std::to_string(i) + "\r\nX-Multi-Upload-Sizes: 1000000\r\nX-Multi-Upload-Checksums: " + std::string(64, 'a') +
         "\r\nX-Multi-Upload-Path: f\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A transfer whose token is missing or refused is answered before its body
// is read: a 500 MB upload grows no spool file, and ping answers meanwhile.
TEST(ReplicatorProgramTest, AnUnauthenticatedUploadIsRefusedBeforeItsBody) {
  namespace ht = zv::platform::http::testing;
  auto s = StartStandin();
  Node node(*s);
  const std::string spool = node.home.Path() + "/spool";
  std::filesystem::create_directories(spool);
  auto p = node.Start({"TMPDIR=" + spool});
  ASSERT_TRUE(p->WaitForPort(node.port)) << p->Log();
  const std::string chunk(1 << 20, 'z');
  const std::pair<const char*, std::string> cases[] = {
      {"no token", ""},
      {"a token the repository server refuses", "Authorization: Bearer not-a-token\r\n"},
  };
  for (const auto& [name, authorization] : cases) {
    SCOPED_TRACE(name);
    ht::RawConn upload(node.port);
    upload.Send(BulkHead(authorization, 1, 500'000'000));
    const std::string answer = upload.ReadResponse(std::chrono::seconds(5));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ") || answer.starts_with("HTTP/1.1 403 ")) << answer;
    // The client sends on regardless: nothing of it is kept.
    for (int i = 0; i < 20 && !upload.WaitClosed(std::chrono::milliseconds(0)); ++i) {
      upload.Send(chunk);
      EXPECT_EQ(SpoolBytes(p->Pid(), spool), 0u);
    }
    EXPECT_TRUE(upload.WaitClosed(std::chrono::seconds(5)));
    EXPECT_EQ(ht::PingStatus(node.port, "/api/v1/ping"), 200);
  }
  EXPECT_EQ(SpoolBytes(p->Pid(), spool), 0u);
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->Log();
}

// Authorised uploads that together would pass the spool bound: those past it
// are refused at once with 503 and Retry-After, the spool files stay under
// the bound, and ping answers throughout.
TEST(ReplicatorProgramTest, UploadsPastTheSpoolBoundAreRefused) {
  namespace ht = zv::platform::http::testing;
  auto s = StartStandin();
  Node node(*s);
  auto admin = s->IssueAdminToken("zvrp@test");
  ASSERT_TRUE(admin);
  const std::string spool = node.home.Path() + "/spool";
  std::filesystem::create_directories(spool);
  constexpr std::uint64_t kBound = 30'000'000;
  constexpr std::uint64_t kLength = 10'000'000;
  auto p = node.Start({"TMPDIR=" + spool, "ZV_REPLICATOR_SERVER_MAXSPOOLBYTES=" + std::to_string(kBound)});
  ASSERT_TRUE(p->WaitForPort(node.port)) << p->Log();

  const std::string authorization = "Authorization: Bearer " + *admin + "\r\n";
  const std::string sent(4'000'000, 'b');  // past what a request keeps in memory
  std::vector<std::unique_ptr<ht::RawConn>> uploads;
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    uploads.push_back(std::make_unique<ht::RawConn>(node.port));
    uploads.back()->Send(BulkHead(authorization, i, kLength) + sent);
    const std::string answer = uploads.back()->ReadUntil("\r\n\r\n", std::chrono::milliseconds(500));
    if (!answer.empty()) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
      EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
      ++refused;
    }
    EXPECT_LE(SpoolBytes(p->Pid(), spool), kBound);
    EXPECT_EQ(ht::PingStatus(node.port, "/api/v1/ping"), 200);
  }
  EXPECT_EQ(refused, 3);
  // The held ones have spooled what they sent, and no more than the bound.
  EXPECT_TRUE(proc::PollUntil([&] { return SpoolBytes(p->Pid(), spool) >= 3 * sent.size(); }))
      << SpoolBytes(p->Pid(), spool);
  EXPECT_LE(SpoolBytes(p->Pid(), spool), kBound);
  EXPECT_EQ(ht::PingStatus(node.port, "/api/v1/ping"), 200);

  // Once the holders go, their room is free for the next upload.
  uploads.clear();
  EXPECT_TRUE(proc::PollUntil([&] { return SpoolBytes(p->Pid(), spool) == 0; }));
  ht::RawConn next(node.port);
  next.Send(BulkHead(authorization, 9, kLength) + sent);
  EXPECT_TRUE(proc::PollUntil([&] { return SpoolBytes(p->Pid(), spool) >= sent.size(); }))
      << next.Pending();
  EXPECT_EQ(p->Stop(SIGTERM), 0) << p->Log();
}

}  // namespace
}  // namespace zv::replicator::application
