// The peer program as a user starts it: the stand-in as access service and
// repository server, a replicator hosting the tracker over the stand-in's
// repository, seeding peers with the file in their watch folders and a
// downloading peer, all on 127.0.0.1.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "commons/crypto/primitives/encoding.h"
#include "file_consumer.grpc.pb.h"
#include "p2p/common/auth/authentication.h"
#include "p2p/common/bootstrap/bootstrap.h"
#include "platform/http/client/client.h"
#include "platform/jws/base64.h"
#include "platform/testing/temp_dir.h"
#include "testing/process/log_rotation.h"
#include "testing/process/process.h"
#include "testing/standin/standin.h"

namespace zv::p2p::client::application {
namespace {

namespace proc = zv::testing::process;
namespace standin = zv::testing::standin;
namespace http = zv::platform::http;
using json = nlohmann::ordered_json;

constexpr const char* kJoinKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kAdminPassword = "e2e-secret";
const std::string kFile = "generic-local/lib/big.bin";

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return commons::crypto::primitives::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Five pieces and a bit, in a pattern that shows misplaced pieces.
std::string Content(char salt) {
  std::string s((10 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + (i >> 13) + salt) & 0xff);
  return s;
}

// A program on its product home, its output in out.log there.
std::unique_ptr<proc::Process> StartOnHome(const std::string& binary, const std::string& home) {
  proc::Options o;
  o.argv = {binary};
  o.env = {"ZV_PRODUCT_HOME=" + home};
  o.log_path = home + "/out.log";
  std::string error;
  auto process = proc::Process::Start(o, &error);
  if (!process) throw std::runtime_error(error);
  return process;
}

// A node's product home with a replicator that hosts a tracker.
struct Node {
  explicit Node(standin::Standin& s)
      : port(proc::FreePort()), tracker_port(proc::FreePort()), internal_port(proc::FreePort()),
        insecure_port(proc::FreePort()) {
    const std::string etc = home.Path() + "/var/etc";
    WriteFile(etc + "/security/join.key", kJoinKey);
    WriteFile(etc + "/system.yaml",
              "router:\n  enabled: true\n  entrypoints:\n    internalPort: " + std::to_string(s.Port()) +
                  "\nreplicator:\n  port: " + std::to_string(port) +
                  "\n  blobStoreType: depo\n  profiling:\n    port: " + std::to_string(proc::FreePort()) +
                  "\n    allowedHost: 127.0.0.1\n  p2p:\n    tracker:\n      enabled: true\n      port: " +
                  std::to_string(tracker_port) + "\n      insecurePort: " + std::to_string(insecure_port) +
                  "\n      internal:\n        port: " + std::to_string(internal_port) +
                  "\n      selfAddress: \"127.0.0.1:" + std::to_string(tracker_port) + "\"\n");
    auto token = s.IssueAdminToken("zvrp@test");
    if (!token) throw std::runtime_error(token.error().Text());
    WriteFile(etc + "/replicator/replicator.depotrix.yaml",
              "baseUrl: " + s.RepositoryUrl() + "\naccessToken: " + *token + "\ndtxNodeId: node-a\n");
    process = StartOnHome(ZV_REPLICATOR_BINARY, home.Path());
  }
  std::string Log() const {
    return process->Log() + proc::ReadFile(home.Path() + "/var/log/tracker-service.log");
  }
  http::ClientResponse Rest(const std::string& path, const std::string& token, const std::string& body = "") const {
    http::Client client(http::ClientOptions{});
    http::ClientRequest req;
    if (!body.empty()) {
      req.method = "POST";
      req.body = body;
      req.headers.Set("Content-Type", "application/json");
    }
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers.Set("Authorization", "Bearer " + token);
    auto resp = client.Do(zv::Context::Background(), req);
    return resp ? *resp : http::ClientResponse{};
  }

  zv::platform::testing::TempDir home{"zv-peer-e2e-node"};
  int port, tracker_port, internal_port, insecure_port;
  std::unique_ptr<proc::Process> process;
};

// One peer program on its own product home.
struct Peer {
  Peer(const standin::Standin& s, const Node& node, const std::string& join_key, const std::string& extra_yaml = "")
      : grpc_port(proc::FreePort()), http_port(proc::FreePort()) {
    WriteFile(home.Path() + "/var/etc/system.yaml",
              "p2p:\n  peer:\n    trackerUrl: \"127.0.0.1:" + std::to_string(node.tracker_port) +
                  "\"\n    trackerInitialConnectionUrl: \"127.0.0.1:" + std::to_string(node.insecure_port) +
                  "\"\n    port: " + std::to_string(grpc_port) + "\n    httpPort: " + std::to_string(http_port) +
                  "\n    depotrixUrl: \"" + s.RepositoryUrl() + "\"\n    accessUrl: \"" + s.AccessUrl() +
                  "\"\n    selfGrpcAddress: \"127.0.0.1:" + std::to_string(grpc_port) +
                  "\"\n    selfHttpAddress: \"127.0.0.1:" + std::to_string(http_port) + "\"\n    joinKey: \"" +
                  join_key + "\"\n    logLevel: debug\n    watchFolderScanInterval: 100ms\n" +
                  "    reportAvailabilityInterval: 1s\n    forceTls: true\n    profilingEnabled: true\n" + extra_yaml);
  }
  std::string Watch() const { return home.Path() + "/var/data/peer/watch"; }
  void Start() { process = StartOnHome(ZV_PEER_BINARY, home.Path()); }
  std::string Log() const { return process->Log() + proc::ReadFile(home.Path() + "/var/log/peer-service.log"); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(grpc_port); }
  // GET of the download route over HTTPS, trusting the access root only.
  http::ClientResponse Get(const standin::Standin& s, const std::string& path, const std::string& auth) const {
    http::ClientOptions o;
    o.tls.ca_pem = s.Authority().RootPem();
    o.timeout = std::chrono::seconds(120);
    http::Client client(o);
    http::ClientRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(http_port) + "/api/v1/peer/download/" + path;
    if (!auth.empty()) req.headers.Set("Authorization", auth);
    auto resp = client.Do(zv::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : http::ClientResponse{};
  }

  // GET of the download route of https://repo.example through the peer as
  // HTTPS proxy: the peer's own certificate outside, one forged for
  // repo.example inside the tunnel, which the client trusts through
  // zorvik_proxy.crt.
  http::ClientResponse GetThroughTunnel(const standin::Standin& s, const std::string& path,
                                        const std::string& auth) const {
    std::string proxy_root;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.Path())) {
      if (e.path().filename() == "zorvik_proxy.crt") proxy_root = proc::ReadFile(e.path().string());
    }
    EXPECT_FALSE(proxy_root.empty());
    http::ClientOptions o;
    o.tls.ca_pem = proxy_root;
    o.tls.proxy_ca_pem = s.Authority().RootPem();
    o.timeout = std::chrono::seconds(120);
    http::Client client(o);
    http::ClientRequest req;
    req.url = "https://repo.example/api/v1/peer/download/" + path;
    req.headers.Set("Authorization", auth);
    req.proxy = http::RequestProxy{"https://127.0.0.1:" + std::to_string(http_port), "", ""};
    auto resp = client.Do(zv::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : http::ClientResponse{};
  }

  zv::platform::testing::TempDir home{"zv-peer-e2e"};
  int grpc_port, http_port;
  std::unique_ptr<proc::Process> process;
};

std::string Basic() {
  return "Basic " + platform::jws::Base64StdEncode(std::string("admin:") + kAdminPassword);
}

std::string ServiceIdOf(const standin::Standin& s, int port) {
  for (const auto& r : s.Registrations()) {
    if (r.endpoints_size() > 0 && r.endpoints(0).port() == port) return r.service_id();
  }
  return "";
}

std::string PathToken(standin::Standin& s, const std::string& path) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  auto token = s.IssueToken({{"sub", "zvdp@test/users/path-token"},
                             {"scp", "path.checksum:" + common::authentication::Sha1Hex(path) + ":read api:*"},
                             {"aud", "zvdp@*"},
                             {"iss", s.RepositoryServiceId()},
                             {"exp", now + 600},
                             {"iat", now},
                             {"jti", "path-token-" + path}});
  return token ? *token : "";
}

class PeerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = Content(1);
    WriteFile(repo_.Path() + "/" + kFile, content_);
    standin::Options o;
    o.join_key_hex = kJoinKey;
    o.repository_folder = repo_.Path();
    o.admin_password = kAdminPassword;
    // A peer holds no administrator token, so it cannot ask whether a
    // revocable token was revoked and refuses those: the tokens of this
    // platform (work and path tokens, one hour) are not revocable.
    o.revocable_expiry_threshold = 7200;
    auto s = standin::Standin::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    s_ = std::move(*s);
    node_ = std::make_unique<Node>(*s_);
    ASSERT_TRUE(node_->process->WaitForPort(node_->port)) << node_->Log();
    auto admin = s_->IssueAdminToken(ServiceIdOf(*s_, node_->port));
    ASSERT_TRUE(admin);
    admin_ = *admin;
    auto resp = node_->Rest("/api/v3/p2p/tracker/join", *admin);
    ASSERT_EQ(resp.status, 200) << resp.body;
    join_key_ = json::parse(resp.body).value("join_key", "");
    ASSERT_FALSE(join_key_.empty());
  }

  Peer& AddPeer(const std::string& seed = "", const std::string& extra_yaml = "") {
    peers_.push_back(std::make_unique<Peer>(*s_, *node_, join_key_, extra_yaml));
    Peer& p = *peers_.back();
    p.Start();
    EXPECT_TRUE(p.process->WaitForPort(p.http_port, std::chrono::seconds(60))) << p.Log();
    EXPECT_TRUE(proc::PollUntil([&] { return p.Log().find("Peer is up and running") != std::string::npos; },
                                std::chrono::seconds(30)))
        << p.Log();
    // Copied in while the peer watches, as a user would.
    if (!seed.empty()) WriteFile(p.Watch() + "/" + kFile, seed);
    return p;
  }

  zv::platform::testing::TempDir repo_{"zv-peer-e2e-repo"};
  std::string content_;
  std::unique_ptr<standin::Standin> s_;
  std::unique_ptr<Node> node_;
  std::string join_key_;
  std::string admin_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(PeerE2e, DownloadsFromThreeSeedersAndStopsOnSigterm) {
  for (int i = 0; i < 3; ++i) AddPeer(content_);
  // A fourth peer holds another file under the same name.
  Peer& impostor = AddPeer(Content(2));
  Peer& downloader = AddPeer();
  // The seeders announce their file once their watch folders were read.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(proc::PollUntil([&] { return peers_[i]->Log().find("big.bin") != std::string::npos; },
                                std::chrono::seconds(20)))
        << peers_[i]->Log();
  }
  // ... and the tracker holds the four files.
  EXPECT_TRUE(proc::PollUntil(
      [&] {
        const std::string body = node_->Rest("/api/v3/p2p/tracker/peers", admin_).body;
        const std::string held = "\"used_files\":1";
        std::size_t n = 0;
        for (auto at = body.find(held); at != std::string::npos; at = body.find(held, at + 1)) ++n;
        return n >= 4;
      },
      std::chrono::seconds(20)));

  auto resp = downloader.Get(*s_, kFile, Basic());
  EXPECT_EQ(resp.status, 200) << downloader.Log();
  EXPECT_EQ(resp.body.size(), content_.size());
  EXPECT_EQ(Sha256Hex(resp.body), Sha256Hex(content_));
  const std::string log = downloader.Log();
  for (int i = 0; i < 3; ++i) EXPECT_NE(log.find(peers_[i]->Address()), std::string::npos) << log;
  // No piece came from the peer whose file differs.
  EXPECT_EQ(log.find(" from " + impostor.Address() + ";"), std::string::npos) << log;

  // The same file through an intercepted CONNECT tunnel.
  auto tunnelled = downloader.GetThroughTunnel(*s_, kFile, Basic());
  EXPECT_EQ(tunnelled.status, 200) << downloader.Log();
  EXPECT_EQ(Sha256Hex(tunnelled.body), Sha256Hex(content_));

  // Without credentials the repository server's 401 comes back, bodiless.
  auto refused = downloader.Get(*s_, kFile, "");
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(refused.body.empty());

  // The ping answers on the same front end.
  http::ClientOptions o;
  o.tls.ca_pem = s_->Authority().RootPem();
  auto ping = http::Client(o).Get(zv::Context::Background(),
                                  "https://127.0.0.1:" + std::to_string(downloader.http_port) + "/api/v1/peer/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "ok");

  // gRPC Download: a token for another path opens nothing.
  auto channel = common::bootstrap::TlsConnectionFromRootCa(
      platform::jws::Base64StdEncode(s_->Authority().RootDer()), downloader.Address());
  ASSERT_TRUE(channel);
  auto stub = com::zorvik::p2p::v1::client::ConsumerResource::NewStub(*channel);
  auto download = [&](const std::string& token, const std::string& target, std::string* got) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    call.AddMetadata("user-auth", token);
    com::zorvik::p2p::v1::client::DownloadRequest req;
    req.set_filename(kFile);
    req.set_target(target);
    auto reader = stub->Download(&call, req);
    com::zorvik::p2p::v1::client::DownloadResponse msg;
    while (reader->Read(&msg)) *got += msg.data();
    return reader->Finish();
  };
  std::string got;
  auto st = download(PathToken(*s_, "generic-local/other.bin"), "", &got);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(got.empty());
  // A target outside the watch folder is refused.
  st = download(PathToken(*s_, kFile), "/tmp/zv-peer-e2e-escape", &got);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(std::filesystem::exists("/tmp/zv-peer-e2e-escape"));
  // The right token gets the file.
  got.clear();
  st = download(PathToken(*s_, kFile), "", &got);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Sha256Hex(got), Sha256Hex(content_));

  EXPECT_EQ(downloader.process->Stop(SIGTERM), 0) << downloader.Log();
  EXPECT_NE(downloader.Log().find("Shutdown peer"), std::string::npos);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(peers_[i]->process->Stop(SIGTERM), 0) << peers_[i]->Log();
  EXPECT_EQ(node_->process->Stop(SIGTERM), 0);
}

// SIGTERM with a download in flight (slowed by the throttle) stops the peer
// as SIGINT does: the stop's lines, the tracker told, status 0.
TEST_F(PeerE2e, SigtermWithADownloadInFlightStopsInOrder) {
  Peer& downloader = AddPeer("", "    downloadRateLimit: 128\n");
  http::ClientOptions o;
  o.tls.ca_pem = s_->Authority().RootPem();
  o.timeout = std::chrono::seconds(120);
  http::Client client(o);
  http::ClientRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(downloader.http_port) + "/api/v1/peer/download/" + kFile;
  req.headers.Set("Authorization", Basic());
  std::size_t got = 0;
  std::thread caller([&] {
    auto resp = client.Do(zv::Context::Background(), req);  // cut by the stop
    if (resp) got = resp->body.size();
  });
  const bool started = proc::PollUntil(
      [&] { return downloader.Log().find("Starting to download") != std::string::npos; }, std::chrono::seconds(60));
  EXPECT_TRUE(started) << downloader.Log();
  EXPECT_EQ(downloader.process->Stop(SIGTERM), 0) << downloader.Log();
  caller.join();
  EXPECT_LT(got, content_.size()) << "the download was still in flight at the stop";
  const std::string log = downloader.Log();
  const auto received = log.find("Received OS signal: terminated");
  EXPECT_NE(received, std::string::npos) << log;
  EXPECT_LT(received, log.find("Shutdown peer"));
  EXPECT_NE(log.find("Peer stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to report peer shutdown to tracker"), std::string::npos) << log;
  EXPECT_EQ(node_->process->Stop(SIGTERM), 0);
}

TEST_F(PeerE2e, WithoutSeedersTheFileComesFromTheTracker) {
  Peer& downloader = AddPeer();
  auto resp = downloader.Get(*s_, kFile, Basic());
  EXPECT_EQ(resp.status, 200) << downloader.Log();
  EXPECT_EQ(Sha256Hex(resp.body), Sha256Hex(content_));
  // The runtime profiles, enabled in this configuration, for local clients.
  http::ClientOptions o;
  o.tls.ca_pem = s_->Authority().RootPem();
  auto index = http::Client(o).Get(zv::Context::Background(),
                                   "https://127.0.0.1:" + std::to_string(downloader.http_port) + "/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200) << index->body;
  // SIGQUIT prints the stacks and the peer goes on.
  ASSERT_TRUE(downloader.process->Signal(SIGQUIT));
  EXPECT_TRUE(proc::PollUntil([&] { return downloader.Log().find("*** end") != std::string::npos; },
                              std::chrono::seconds(10)));
  EXPECT_NE(downloader.Log().find("=== received SIGQUIT ==="), std::string::npos);
  EXPECT_TRUE(downloader.process->Running());
  EXPECT_EQ(downloader.process->Stop(SIGTERM), 0) << downloader.Log();
  EXPECT_EQ(node_->process->Stop(SIGTERM), 0);
}

// gRPC Download of `path` from `peer` with a path token for it; the bytes
// in `got`.
grpc::Status DownloadOverGrpc(standin::Standin& s, const Peer& peer, const std::string& path, std::string* got) {
  auto channel = common::bootstrap::TlsConnectionFromRootCa(platform::jws::Base64StdEncode(s.Authority().RootDer()),
                                                            peer.Address());
  if (!channel) return grpc::Status(grpc::StatusCode::INTERNAL, channel.error().Text());
  auto stub = com::zorvik::p2p::v1::client::ConsumerResource::NewStub(*channel);
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
  call.AddMetadata("user-auth", PathToken(s, path));
  com::zorvik::p2p::v1::client::DownloadRequest req;
  req.set_filename(path);
  auto reader = stub->Download(&call, req);
  com::zorvik::p2p::v1::client::DownloadResponse msg;
  while (reader->Read(&msg)) *got += msg.data();
  return reader->Finish();
}

// A download slowed by the throttle, and its first piece written.
constexpr const char* kSlowDownloader = "    downloadRateLimit: 2048\n    trackerOutageTimeout: 5s\n";
bool FirstPieceWritten(const Peer& p) { return p.Log().find("Finalizing ") != std::string::npos; }

// The tracker (and its replicator) stops while a client downloads. The
// seeder the tracker named goes on serving, and the file completes; the
// peer registers again soon after the tracker is back. The seeder serves
// one piece at a time, so the download is told it is busy and asks the
// tracker again and again.
TEST_F(PeerE2e, ATrackerStoppedMidDownloadLeavesTheKnownSeeder) {
  Peer& seeder = AddPeer(content_, "    maximumPeersToServe: 1\n");
  EXPECT_TRUE(proc::PollUntil([&] { return seeder.Log().find("big.bin") != std::string::npos; },
                              std::chrono::seconds(20)));
  EXPECT_TRUE(proc::PollUntil(
      [&] { return node_->Rest("/api/v3/p2p/tracker/peers", admin_).body.find("\"used_files\":1") != std::string::npos; },
      std::chrono::seconds(20)));
  Peer& downloader = AddPeer("", kSlowDownloader);
  std::string got;
  grpc::Status st;
  std::thread client([&] { st = DownloadOverGrpc(*s_, downloader, kFile, &got); });
  EXPECT_TRUE(proc::PollUntil([&] { return FirstPieceWritten(downloader); }, std::chrono::seconds(60)))
      << downloader.Log();
  EXPECT_EQ(node_->process->Stop(SIGTERM), 0);
  client.join();
  EXPECT_TRUE(st.ok()) << st.error_message() << downloader.Log();
  EXPECT_EQ(Sha256Hex(got), Sha256Hex(content_));
  // The next attempts went on without the tracker.
  EXPECT_NE(downloader.Log().find("peers it named before"), std::string::npos) << downloader.Log();
  EXPECT_EQ(downloader.Log().find("Error while trying to register to tracker"), std::string::npos);
  // Back again: the peers register within a few report intervals.
  node_->process = StartOnHome(ZV_REPLICATOR_BINARY, node_->home.Path());
  ASSERT_TRUE(node_->process->WaitForPort(node_->port)) << node_->Log();
  auto admin = s_->IssueAdminToken(ServiceIdOf(*s_, node_->port));
  ASSERT_TRUE(admin);
  EXPECT_TRUE(proc::PollUntil(
      [&] {
        return node_->Rest("/api/v3/p2p/tracker/peers", *admin).body.find("\"" + downloader.Address() +
                                                                         "\",\"status\":3") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << downloader.Log();
  EXPECT_EQ(downloader.process->Stop(SIGTERM), 0) << downloader.Log();
  EXPECT_EQ(seeder.process->Stop(SIGTERM), 0) << seeder.Log();
  EXPECT_EQ(node_->process->Stop(SIGTERM), 0);
}

// The tracker was the only source: once it is gone the client's request
// ends with an error that says so, after trackerOutageTimeout, not after
// minutes of silence.
TEST_F(PeerE2e, ATrackerStoppedMidDownloadEndsTheRequestWhenNoSourceIsLeft) {
  Peer& downloader = AddPeer("", kSlowDownloader);
  std::string got;
  grpc::Status st;
  std::chrono::steady_clock::time_point stopped, ended;
  std::thread client([&] {
    st = DownloadOverGrpc(*s_, downloader, kFile, &got);
    ended = std::chrono::steady_clock::now();
  });
  EXPECT_TRUE(proc::PollUntil([&] { return FirstPieceWritten(downloader); }, std::chrono::seconds(60)))
      << downloader.Log();
  EXPECT_EQ(node_->process->Stop(SIGTERM), 0);
  stopped = std::chrono::steady_clock::now();
  client.join();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error_message().find("is unreachable and no peer known to the download of " + kFile), std::string::npos)
      << st.error_message();
  EXPECT_LT(got.size(), content_.size());
  // The outage time-out and a call's time-out at most.
  EXPECT_LT(ended - stopped, std::chrono::seconds(60));
  EXPECT_EQ(downloader.process->Stop(SIGTERM), 0) << downloader.Log();
}

// Lines at ERROR level (or above) in a log, for a failure message.
std::vector<std::string> ErrorLines(const std::string& log) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    const auto end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("[ERROR]") != std::string::npos || line.find("[FATAL]") != std::string::npos ||
        line.find("[PANIC]") != std::string::npos) {
      out.push_back(line);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// logrotate's rename rotation under load: while clients download through the
// peer, its service log is renamed and SIGHUP sent, twice. Every download
// is served, the log goes on in a new file each time and the peer goes on.
TEST_F(PeerE2e, HangupAfterRenameUnderLoadReopensTheLogAndThePeerGoesOn) {
  Peer& peer = AddPeer();
  const std::string log = peer.home.Path() + "/var/log/peer-service.log";
  ASSERT_TRUE(proc::PollUntil([&] { return std::filesystem::exists(log); }));
  EXPECT_EQ(proc::RotateUnderLoad(*peer.process, {.logs = {log}, .report_log = log, .per_client = 15},
                                  [&] { return peer.Get(*s_, kFile, Basic()).status == 200; }),
            "") << peer.Log();
  EXPECT_FALSE(proc::ReadFile(log + ".1").empty());
  EXPECT_NE(proc::ReadFile(log + ".2").find(proc::kLogsReopened), std::string::npos);
  EXPECT_TRUE(peer.process->Running());
  EXPECT_EQ(peer.process->Stop(SIGTERM), 0) << peer.Log();
  EXPECT_EQ(node_->process->Stop(SIGTERM), 0);
}

// A peer on a healthy node says nothing at ERROR level: it holds no admin
// token of the access service and opens no stream that needs one.
TEST_F(PeerE2e, AHealthyPeerLogsNoErrorForAMinute) {
  Peer& peer = AddPeer(content_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Its file is announced and it keeps reporting itself meanwhile.
  EXPECT_TRUE(proc::PollUntil([&] { return peer.Log().find("big.bin") != std::string::npos; }, std::chrono::seconds(20)));
  EXPECT_FALSE(proc::PollUntil([&] { return !ErrorLines(peer.Log()).empty(); },
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   until - std::chrono::steady_clock::now())));
  const auto errors = ErrorLines(peer.Log());
  EXPECT_TRUE(errors.empty()) << errors.size() << " lines, the first: " << errors.front();
  EXPECT_EQ(peer.Log().find("UNAUTHENTICATED"), std::string::npos) << peer.Log();
  EXPECT_NE(node_->Rest("/api/v3/p2p/tracker/peers", admin_).body.find("\"" + peer.Address() + "\",\"status\":3"),
            std::string::npos);
  EXPECT_EQ(peer.process->Stop(SIGTERM), 0) << peer.Log();
  EXPECT_EQ(node_->process->Stop(SIGTERM), 0);
}

// A Download's target is never another file's cached copy: a path token
// for x.bin cannot make the peer serve x.bin's bytes as a.bin.
TEST_F(PeerE2e, ADownloadTargetNeverReplacesAnotherFilesCachedCopy) {
  const std::string cached = "generic-local/p2p/a.bin", other = "generic-local/p2p/x.bin";
  const std::string cached_bytes = Content(3).substr(0, 3 << 20), other_bytes = Content(4).substr(0, 1 << 20);
  WriteFile(repo_.Path() + "/" + cached, cached_bytes);
  WriteFile(repo_.Path() + "/" + other, other_bytes);
  Peer& peer = AddPeer();
  auto first = peer.Get(*s_, cached, Basic());
  ASSERT_EQ(first.status, 200) << peer.Log();
  ASSERT_TRUE(first.body == cached_bytes);

  auto channel = common::bootstrap::TlsConnectionFromRootCa(
      platform::jws::Base64StdEncode(s_->Authority().RootDer()), peer.Address());
  ASSERT_TRUE(channel);
  auto stub = com::zorvik::p2p::v1::client::ConsumerResource::NewStub(*channel);
  auto download = [&](const std::string& target, std::string* got) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    call.AddMetadata("user-auth", PathToken(*s_, other));
    com::zorvik::p2p::v1::client::DownloadRequest req;
    req.set_filename(other);
    req.set_target(target);
    auto reader = stub->Download(&call, req);
    com::zorvik::p2p::v1::client::DownloadResponse msg;
    while (reader->Read(&msg)) *got += msg.data();
    return reader->Finish();
  };
  std::string got;
  auto st = download(cached, &got);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error_message().find("is the cached copy of " + cached), std::string::npos) << st.error_message();
  EXPECT_TRUE(got.empty());
  // The cached file is still a.bin's.
  auto again = peer.Get(*s_, cached, Basic());
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == cached_bytes);
  EXPECT_TRUE(proc::ReadFile(peer.Watch() + "/" + cached) == cached_bytes);
  // The token's own path as target is the file's own place.
  got.clear();
  st = download(other, &got);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(got == other_bytes);
  EXPECT_EQ(peer.process->Stop(SIGTERM), 0) << peer.Log();
  EXPECT_EQ(node_->process->Stop(SIGTERM), 0);
}

TEST_F(PeerE2e, NetworkTestOneServingTwoDownloading) {
  for (int i = 0; i < 3; ++i) AddPeer();
  // A peer registers again within one report interval once its watch
  // folder exists: wait until the tracker lists all three as available.
  EXPECT_TRUE(proc::PollUntil(
      [&] {
        const std::string body = node_->Rest("/api/v3/p2p/tracker/peers", admin_).body;
        for (auto& p : peers_) {
          if (body.find("\"" + p->Address() + "\",\"status\":3") == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(30)));
  auto resp = node_->Rest("/api/v3/p2p/tracker/test", admin_,
                          R"({"name":"e2e-net","file_size_in_mb":5,"serving_peers_count":1,)"
                          R"("downloading_peers_count":2,"start_in_seconds":4,"timeout_in_seconds":40})");
  EXPECT_EQ(resp.status / 100, 2) << resp.body;
  const std::string want = "Network test configuration name \"e2e-net\"";
  EXPECT_TRUE(proc::PollUntil([&] { return node_->Log().find(want) != std::string::npos; }, std::chrono::seconds(60)))
      << node_->Log();
  const std::string log = node_->Log();
  ASSERT_NE(log.find(want), std::string::npos);
  const auto line = log.substr(log.find(want), 600);
  EXPECT_NE(line.find("Errors: []"), std::string::npos) << line;
  EXPECT_NE(line.find("File download statistics: count 2"), std::string::npos) << line;
  for (auto& p : peers_) EXPECT_EQ(p->process->Stop(SIGTERM), 0) << p->Log();
}

// One request with a header value too large to keep: answered 431 over
// TLS, and the peer goes on answering ping.
TEST_F(PeerE2e, AHugeHeaderValueIsAnsweredAndPingGoesOn) {
  Peer& p = AddPeer();
  http::ClientOptions o;
  o.tls.ca_pem = s_->Authority().RootPem();
  http::Client client(o);
  const std::string ping = "https://127.0.0.1:" + std::to_string(p.http_port) + "/api/v1/peer/ping";
  http::Header huge;
  huge.Set("X-Huge", std::string(70 * 1024, 'h'));
  auto refused = client.Get(zv::Context::Background(), ping, huge);
  if (refused) {
    EXPECT_EQ(refused->status, 431);
  }
  auto answered = client.Get(zv::Context::Background(), ping);
  ASSERT_TRUE(answered) << answered.error().Text();
  EXPECT_EQ(answered->status, 200);
  EXPECT_TRUE(p.process->Running());
}

}  // namespace
}  // namespace zv::p2p::client::application
