// The replicator program with its tracker, as a user starts it, against the
// stand-in as the node's internal entry point, access service and
// repository server.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "p2p/tracker/application/testing/peer_client.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/testing/temp_dir.h"
#include "testing/process/process.h"
#include "testing/standin/standin.h"

namespace zv::p2p::tracker::testpeer {
namespace {

namespace proc = zv::testing::process;
namespace standin = zv::testing::standin;
namespace http = zv::platform::http;

constexpr const char* kJoinKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A node's product home with a replicator that hosts a tracker.
struct Node {
  Node(standin::Standin& s, const std::string& node_id, const std::string& router_url = "",
       const std::string& tracker_yaml = "")
      : port(proc::FreePort()),
        tracker_port(proc::FreePort()),
        internal_port(proc::FreePort()),
        insecure_port(proc::FreePort()) {
    const std::string etc = home.Path() + "/var/etc";
    std::filesystem::create_directories(etc + "/replicator");
    std::filesystem::create_directories(etc + "/security");
    WriteFile(etc + "/security/join.key", kJoinKey);
    std::string yaml = "router:\n  enabled: true\n  entrypoints:\n    internalPort: " + std::to_string(s.Port()) +
                       "\nreplicator:\n  port: " + std::to_string(port) +
                       "\n  blobStoreType: depo\n  profiling:\n    port: " + std::to_string(proc::FreePort()) +
                       "\n    allowedHost: 127.0.0.1\n  p2p:\n    tracker:\n      enabled: true\n      port: " +
                       std::to_string(tracker_port) + "\n      insecurePort: " + std::to_string(insecure_port) +
                       "\n      internal:\n        port: " + std::to_string(internal_port) +
                       "\n      selfAddress: \"127.0.0.1:" + std::to_string(tracker_port) +
                       "\"\n      reportTrackerAvailablePeriod: 200ms\n";
    if (!router_url.empty()) yaml += "      routerUrl: \"" + router_url + "\"\n";
    yaml += tracker_yaml;
    WriteFile(etc + "/system.yaml", yaml);
    auto token = s.IssueAdminToken("zvrp@test");
    if (!token) throw std::runtime_error(token.error().Text());
    WriteFile(etc + "/replicator/replicator.depotrix.yaml",
              "baseUrl: " + s.RepositoryUrl() + "\naccessToken: " + *token + "\ndtxNodeId: " + node_id + "\n");
  }
  void Start() {
    std::string error;
    proc::Options o;
    o.argv = {ZV_REPLICATOR_BINARY};
    o.env = {"ZV_PRODUCT_HOME=" + home.Path()};
    o.log_path = home.Path() + "/out.log";
    process = proc::Process::Start(o, &error);
    if (!process) throw std::runtime_error(error);
  }
  std::string Log() const {
    return process->Log() + proc::ReadFile(home.Path() + "/var/log/replicator-service.log") +
           proc::ReadFile(home.Path() + "/var/log/tracker-service.log");
  }
  http::ClientResponse Rest(const std::string& method, const std::string& path, const std::string& token) const {
    http::Client client(http::ClientOptions{});
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    auto resp = client.Do(zv::Context::Background(), req);
    return resp ? *resp : http::ClientResponse{};
  }
  std::string Tls() const { return "127.0.0.1:" + std::to_string(tracker_port); }

  zv::platform::testing::TempDir home{"zv-tracker-e2e"};
  int port, tracker_port, internal_port, insecure_port;
  std::unique_ptr<proc::Process> process;
};

std::unique_ptr<standin::Standin> StartStandin(const std::string& repository = "") {
  standin::Options o;
  o.join_key_hex = kJoinKey;
  o.repository_folder = repository;
  auto s = standin::Standin::Start(o);
  if (!s) throw std::runtime_error(s.error().Text());
  return std::move(*s);
}

std::string ServiceIdOf(const standin::Standin& s, int port) {
  for (const auto& r : s.Registrations()) {
    if (r.endpoints_size() > 0 && r.endpoints(0).port() == port) return r.service_id();
  }
  return "";
}

std::string JoinKeyOf(const Node& n, const std::string& admin) {
  auto resp = n.Rest("GET", "/api/v3/p2p/tracker/join", admin);
  EXPECT_EQ(resp.status, 200) << resp.body;
  auto j = json::parse(resp.body, nullptr, false);
  return j.is_object() ? j.value("join_key", "") : "";
}

// A path token for `path` from the repository server, as a client that
// downloads through a peer gets it.
std::string PathToken(const standin::Standin& s, const std::string& admin, const std::string& path) {
  http::Client client(http::ClientOptions{});
  http::ClientRequest req;
  req.method = "POST";
  req.url = s.RepositoryUrl() + "/api/security/token/path";
  req.headers.Set("Authorization", "Bearer " + admin);
  req.headers.Set("Content-Type", "application/json");
  req.body = json{{"path", path}}.dump();
  auto resp = client.Do(zv::Context::Background(), req);
  EXPECT_TRUE(resp && resp->status == 200) << (resp ? resp->body : resp.error().Text());
  if (!resp || resp->status != 200) return "";
  auto j = json::parse(resp->body, nullptr, false);
  return j.is_object() ? j.value("token", "") : "";
}

// Whether PeersInfo offers `url` as a peer of type `type`.
bool Offers(const pb::GetPeersInfoResponse& info, const std::string& url, pb::PeerInfo::Type type) {
  for (const auto& p : info.peers()) {
    if (p.client_url() == url && p.peer_type() == type) return true;
  }
  return false;
}

// Whether `port` on ::1 takes a TCP connection; nullopt when this machine
// has no ::1.
std::optional<bool> AcceptsOnIpv6Loopback(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  sockaddr_in6 any = addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string Sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

TEST(TrackerInReplicatorE2e, PeerJoinsRegistersAndIsListed) {
  zv::platform::testing::TempDir repo{"zv-tracker-repo"};
  const std::string file = "generic-local/a.bin";
  const std::string content(3 << 20, 'x');  // two pieces
  std::filesystem::create_directories(repo.Path() + "/generic-local");
  WriteFile(repo.Path() + "/" + file, content);
  auto s = StartStandin(repo.Path());
  Node node(*s, "node-a");
  node.Start();
  ASSERT_TRUE(node.process->WaitForPort(node.port)) << node.Log();
  // The HTTP port opens only after the tracker handed its handler over: its
  // servers are up by then.
  EXPECT_TRUE(node.process->WaitForPort(node.tracker_port, std::chrono::milliseconds(100)));
  EXPECT_TRUE(node.process->WaitForPort(node.insecure_port, std::chrono::milliseconds(100)));
  const std::string log = node.Log();
  EXPECT_LT(log.find("Tracker is up and running"), log.find("Replicator listening")) << log;
  // Every listener takes IPv6 clients as well, where the machine has ::1.
  const std::pair<const char*, int> listeners[] = {
      {"TLS", node.tracker_port}, {"insecure", node.insecure_port}, {"internal", node.internal_port}};
  for (const auto& [name, port] : listeners) {
    SCOPED_TRACE(name);
    if (auto v6 = AcceptsOnIpv6Loopback(port)) {
      EXPECT_TRUE(*v6);
    }
  }
  // The insecure server's start is logged once.
  const std::string service_log = proc::ReadFile(node.home.Path() + "/var/log/tracker-service.log");
  const std::string starting = "Starting on :" + std::to_string(node.insecure_port);
  ASSERT_NE(service_log.find(starting), std::string::npos) << service_log;
  EXPECT_EQ(service_log.find(starting, service_log.find(starting) + 1), std::string::npos) << service_log;

  auto admin = s->IssueAdminToken(ServiceIdOf(*s, node.port));
  ASSERT_TRUE(admin);
  EXPECT_EQ(node.Rest("GET", "/api/v3/p2p/tracker/peers", "").status, 403);
  const std::string key = JoinKeyOf(node, *admin);
  ASSERT_FALSE(key.empty());
  auto root = RootCertificate("127.0.0.1:" + std::to_string(node.insecure_port), key);
  EXPECT_TRUE(root.ok()) << root.error_message();

  auto tls = Tls(*s, node.Tls());
  ASSERT_TRUE(tls);
  const std::string peer = "127.0.0.1:9999";
  // The work token the tracker has the access service issue for the peer.
  const std::string token = Join(tls, key, peer);
  ASSERT_FALSE(token.empty());
  auto st = Register(tls, token, peer);
  EXPECT_TRUE(st.ok()) << st.error_message();
  st = ReportPiece(tls, token, peer, file, Sha256(content));
  EXPECT_TRUE(st.ok()) << st.error_message();
  // A download of the file is offered the peer that holds its first piece.
  const std::string path_token = PathToken(*s, *admin, file);
  ASSERT_FALSE(path_token.empty());
  pb::GetPeersInfoResponse info;
  st = PeersInfo(tls, path_token, peer, file, Sha256(content), &info);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(Offers(info, peer, pb::PeerInfo::SEEDER) || Offers(info, peer, pb::PeerInfo::DOWNLOADER))
      << info.DebugString();
  EXPECT_EQ(info.size(), static_cast<std::int64_t>(content.size()));
  auto peers = node.Rest("GET", "/api/v3/p2p/tracker/peers", *admin);
  EXPECT_EQ(peers.status, 200);
  EXPECT_NE(peers.body.find(R"("id":"127.0.0.1:9999","status":3)"), std::string::npos) << peers.body;
  EXPECT_NE(peers.body.find(R"("used_files":1)"), std::string::npos) << peers.body;

  EXPECT_EQ(node.process->Stop(SIGTERM), 0) << node.Log();
  EXPECT_NE(node.Log().find("Shutdown tracker... for event Replicator is shutting down"), std::string::npos);
}

TEST(TrackerInReplicatorE2e, FollowerForwardsAndTakesOverWhenTheLeaderDies) {
  zv::platform::testing::TempDir repo{"zv-tracker-repo"};
  const std::string file = "generic-local/b.bin";
  const std::string content(1 << 20, 'y');
  std::filesystem::create_directories(repo.Path() + "/generic-local");
  WriteFile(repo.Path() + "/" + file, content);
  auto s = StartStandin(repo.Path());
  Node a(*s, "node-a");
  a.Start();
  ASSERT_TRUE(a.process->WaitForPort(a.port)) << a.Log();

  // The router a follower's REST requests go through: it checks the route
  // header and passes the request to the leader's replicator.
  std::mutex mu;
  std::vector<std::string> routed;
  http::ServerOptions options;
  options.addresses = {"127.0.0.1:0"};
  http::Server router(options, [&](http::ResponseWriter& w, http::Request& r) {
    const std::string to = r.Headers().Get("X-Zorvik-Route-To");
    {
      std::lock_guard l(mu);
      routed.push_back(to + " " + r.Target());
    }
    if (to != "node-a" || !r.Target().starts_with("/replicator/")) return w.WriteHeader(404);
    auto resp = a.Rest(r.Method(), r.Target().substr(std::string("/replicator").size()),
                       r.Headers().Get("Authorization").substr(std::string("Bearer ").size()));
    w.WriteHeader(resp.status == 0 ? 502 : resp.status);
    (void)w.Write(resp.body);
  });
  ASSERT_TRUE(router.Start());
  Node b(*s, "node-b", "http://127.0.0.1:" + std::to_string(router.Port()));
  b.Start();
  ASSERT_TRUE(b.process->WaitForPort(b.port)) << b.Log();

  auto admin = s->IssueAdminToken(ServiceIdOf(*s, a.port));
  ASSERT_TRUE(admin);
  const std::string key = JoinKeyOf(a, *admin);
  EXPECT_EQ(JoinKeyOf(b, *admin), key);

  // One leader: the first tracker. The follower forwards a peer's calls.
  auto tls_b = Tls(*s, b.Tls());
  ASSERT_TRUE(tls_b);
  const std::string peer = "127.0.0.1:9997";
  const std::string token = Join(tls_b, key, peer);
  ASSERT_FALSE(token.empty());
  auto st = Register(tls_b, token, peer);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // The follower reports itself to the leader with a work token for its own
  // address; the leader then offers it as a source of the repository's files.
  const std::string path_token = PathToken(*s, *admin, file);
  ASSERT_FALSE(path_token.empty());
  pb::GetPeersInfoResponse info;
  EXPECT_TRUE(proc::PollUntil(
      [&] {
        info.Clear();
        return PeersInfo(tls_b, path_token, peer, file, Sha256(content), &info).ok() &&
               Offers(info, b.Tls(), pb::PeerInfo::TRACKER);
      },
      std::chrono::seconds(20)))
      << info.DebugString() << b.Log();
  EXPECT_TRUE(Offers(info, a.Tls(), pb::PeerInfo::TRACKER)) << info.DebugString();
  EXPECT_NE(a.Rest("GET", "/api/v3/p2p/tracker/peers", *admin).body.find(peer), std::string::npos);
  // The follower's REST reaches the leader through the router.
  auto via_b = b.Rest("GET", "/api/v3/p2p/tracker/peers", *admin);
  EXPECT_EQ(via_b.status, 200) << via_b.body;
  EXPECT_NE(via_b.body.find(peer), std::string::npos) << via_b.body;
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(routed.empty());
    EXPECT_EQ(routed.back(), "node-a /replicator/api/v3/p2p/tracker/peers");
  }

  // The leader dies; the follower leads once a forwarded call fails.
  ASSERT_TRUE(a.process->Signal(SIGKILL));
  (void)a.process->Wait();
  EXPECT_FALSE(Register(tls_b, token, peer).ok()) << "the forwarded call fails";
  EXPECT_TRUE(proc::PollUntil([&] { return Register(tls_b, token, peer).ok(); }, std::chrono::seconds(60)))
      << b.Log();
  auto listed = b.Rest("GET", "/api/v3/p2p/tracker/peers", *admin);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(peer), std::string::npos) << listed.body;
  EXPECT_EQ(b.process->Stop(SIGTERM), 0) << b.Log();
  (void)router.Stop(std::chrono::seconds(1));
}

// The resident memory of a process, in bytes (0 when unreadable).
std::int64_t ResidentBytes(pid_t pid) {
  std::istringstream in(proc::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Peers with valid work tokens reporting the last piece of ever new file
// names (a 128 KiB bitfield each): the registry stops at its bounds, says
// so, and the replicator's resident memory stays within them.
TEST(TrackerInReplicatorE2e, AReportFloodStaysWithinTheRegistryBounds) {
  constexpr std::int64_t kPerPeer = 1 << 20, kTotal = 8 << 20;
  auto s = StartStandin();
  Node node(*s, "node-a", "",
            "      maximumRegistryBytesPerPeer: " + std::to_string(kPerPeer) +
                "\n      maximumRegistryBytes: " + std::to_string(kTotal) + "\n");
  node.Start();
  ASSERT_TRUE(node.process->WaitForPort(node.port)) << node.Log();
  auto admin = s->IssueAdminToken(ServiceIdOf(*s, node.port));
  ASSERT_TRUE(admin);
  const std::string key = JoinKeyOf(node, *admin);
  auto tls = Tls(*s, node.Tls());
  ASSERT_TRUE(tls);
  struct Flooder {
    std::string url, token;
  };
  std::vector<Flooder> flooders;
  for (int i = 0; i < 11; ++i) {
    const std::string url = "127.0.0.1:" + std::to_string(20000 + i);
    flooders.push_back({url, Join(tls, key, url)});
    ASSERT_FALSE(flooders.back().token.empty());
    ASSERT_TRUE(Register(tls, flooders.back().token, url).ok());
  }
  const std::string checksum(32, '\x01');
  int refused = 0;
  std::string refusal;
  auto flood = [&](const Flooder& f, int files) {
    for (int n = 0; n < files; ++n) {
      auto st = ReportPiece(tls, f.token, f.url, "flood/" + f.url + "/" + std::to_string(n), checksum, 1048575);
      if (st.ok()) continue;
      ++refused;
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
      refusal = st.error_message();
    }
  };
  // The first peer fills its own room: the calls' own costs are paid here.
  flood(flooders[0], 200);
  EXPECT_GT(refused, 150);
  EXPECT_NE(refusal.find("holds"), std::string::npos) << refusal;
  const auto before = ResidentBytes(node.process->Pid());
  ASSERT_GT(before, 0);
  for (std::size_t i = 1; i < flooders.size(); ++i) flood(flooders[i], 200);
  EXPECT_NE(refusal.find("registry is full"), std::string::npos) << refusal;
  const auto grown = ResidentBytes(node.process->Pid()) - before;
  // Without the bounds the 2,000 reports keep 250 MiB of bitfields.
  EXPECT_LT(grown, kTotal + (16 << 20)) << grown;
  EXPECT_EQ(node.process->Stop(SIGTERM), 0) << node.Log();
}

// A tracker port in use ends the replicator before its HTTP port opens.
TEST(TrackerInReplicatorE2e, TrackerPortInUseEndsTheProcess) {
  auto s = StartStandin();
  Node node(*s, "node-a");
  http::ServerOptions options;
  options.addresses = {"0.0.0.0:" + std::to_string(node.tracker_port)};
  http::Server squatter(options, [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  ASSERT_TRUE(squatter.Start());
  node.Start();
  auto code = node.process->Wait();
  ASSERT_TRUE(code) << node.Log();
  EXPECT_NE(*code, 0);
  const std::string log = node.Log();
  EXPECT_NE(log.find("Failed to listen: 0.0.0.0:" + std::to_string(node.tracker_port)), std::string::npos) << log;
  EXPECT_EQ(log.find("Replicator listening"), std::string::npos) << log;
  (void)squatter.Stop(std::chrono::seconds(1));
}

}  // namespace
}  // namespace zv::p2p::tracker::testpeer
