// The tracker as the replicator starts it, in one process against the
// stand-in: its servers, the join of a peer over TLS, the REST API and the
// stop through the close queue.
#include "p2p/tracker/application/application.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "accessclient/service/tests/standin_client_fixture.h"
#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/auth/access_wrapper.h"
#include "p2p/common/auth/key_util.h"
#include "p2p/common/bootstrap/bootstrap.h"
#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/application/testing/peer_client.h"
#include "testing/process/process.h"
#include "peer_join.grpc.pb.h"
#include "peer_tracking.grpc.pb.h"
#include "platform/http/testing/recorder.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "root_certificate.grpc.pb.h"

namespace zv::p2p::tracker::application {
namespace {

namespace pb = com::zorvik::p2p::v1::tracker;
namespace jws = platform::jws;
using json = nlohmann::ordered_json;

using namespace testpeer;

class TrackerInProcess : public accessclient::service::StandinClientFixture {
 protected:
  TrackerInProcess() : StandinClientFixture("zvrp@node1") {}

  struct Tracker {
    int port = 0, internal = 0, insecure = 0;
    std::shared_ptr<config::TrackerConfig> cfg;
    std::unique_ptr<HandlerQueue> handlers = std::make_unique<HandlerQueue>(1);
    std::unique_ptr<CloseQueue> close = std::make_unique<CloseQueue>(1);
    std::thread task;
    platform::http::Handler rest;
  };

  void TearDown() override {
    for (auto& t : trackers_) Stop(*t);
    StandinClientFixture::TearDown();
  }

  Tracker& Start(const std::string& node, bool force_insecure = false) {
    auto t = std::make_unique<Tracker>();
    t->port = testing::process::FreePort();
    t->internal = testing::process::FreePort();
    t->insecure = testing::process::FreePort();
    config::TrackerConfigImpl raw;
    raw.Port = t->port;
    raw.InternalPort = t->internal;
    raw.InsecurePort = t->insecure;
    raw.SelfAddress = "127.0.0.1:" + std::to_string(t->port);
    raw.TrackerServiceId = "zvrp@node1";
    raw.NodeId = node;
    raw.DepotrixUrl = standin_->RepositoryUrl() + "/depotrix";
    raw.AccessUrl = standin_->AccessUrl();
    raw.ReportTrackerAvailablePeriodSecs = 1;
    raw.ForceInsecureServer = force_insecure;
    t->cfg = config::NewTrackerConfig(raw);
    auto access = common::accesswrapper::NewAccessWrapper(client_);
    StartOptions options;
    options.sleep = [](std::chrono::nanoseconds) {};
    options.ha.read_retry_pause = std::chrono::milliseconds(50);
    auto* tp = t.get();
    t->task = std::thread([this, tp, access, options] {
      try {
        StartTrackerWithPeerClient(zv::Context::Background(), tp->cfg, loggers_, access, client_, nullptr,
                                   *tp->handlers, *tp->close,
                                   std::make_shared<platform::http::Client>(platform::http::ClientOptions{}), options);
      } catch (const commons::log::Panic& p) {
        ADD_FAILURE() << "tracker start failed: " << p.what();
      }
      tp->handlers->Close();
    });
    auto [wait, cancel] = zv::WithTimeout(zv::Context::Background(), std::chrono::seconds(60));
    auto h = t->handlers->Take(wait);
    cancel();
    EXPECT_TRUE(h) << "no REST handler";
    if (h) t->rest = *h;
    trackers_.push_back(std::move(t));
    return *trackers_.back();
  }

  static void Stop(Tracker& t) {
    if (!t.task.joinable()) return;
    (void)t.close->TryPut("Replicator is shutting down");
    t.task.join();
  }

  platform::http::testing::ResponseRecorder Rest(Tracker& t, std::string method, std::string target,
                                                 std::string authorization = "") {
    platform::http::Header h;
    if (!authorization.empty()) h.Set("Authorization", authorization);
    auto req = platform::http::testing::MakeRequest(std::move(method), std::move(target), h);
    platform::http::testing::ResponseRecorder w;
    t.rest(w, req);
    return w;
  }

  std::string JoinKey(Tracker& t, const std::string& admin) {
    auto w = Rest(t, "GET", "/api/v3/p2p/tracker/join", "Bearer " + admin);
    EXPECT_EQ(w.StatusCode(), 200) << w.Body();
    auto j = json::parse(w.Body(), nullptr, false);
    return j.is_object() ? j.value("join_key", "") : "";
  }

  std::shared_ptr<grpc::Channel> Tls(Tracker& t) { return testpeer::Tls(*standin_, "127.0.0.1:" + std::to_string(t.port)); }

  std::shared_ptr<common::testing::Loggers> loggers_ = std::make_shared<common::testing::Loggers>();
  std::vector<std::unique_ptr<Tracker>> trackers_;
};

TEST_F(TrackerInProcess, PeerJoinsOverTlsAndIsListed) {
  auto& t = Start("node-a");
  ASSERT_TRUE(t.rest);
  auto admin = standin_->IssueAdminToken("zvrp@node1");
  ASSERT_TRUE(admin);

  EXPECT_EQ(Rest(t, "GET", "/api/v3/p2p/tracker/join").StatusCode(), 403);
  EXPECT_EQ(Rest(t, "GET", "/api/v3/p2p/nothing", "Bearer " + *admin).StatusCode(), 404);
  const std::string key = JoinKey(t, *admin);
  ASSERT_EQ(key.size(), 32u) << "a generated 16-byte key";

  // The root certificate over the plain port, for the join key's holder.
  auto root = RootCertificate("127.0.0.1:" + std::to_string(t.insecure), key);
  EXPECT_TRUE(root.ok()) << root.error_message();

  auto tls = Tls(t);
  ASSERT_TRUE(tls);
  const std::string peer = "127.0.0.1:9999";
  ASSERT_FALSE(Join(tls, key, peer).empty()) << "the join answers a work token";
  const std::string token = WorkToken(*standin_, peer);
  auto st = Register(tls, token, peer);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Register(tls, token, "127.0.0.1:9998").error_code(), grpc::StatusCode::UNKNOWN)
      << "a work token names one peer";

  auto w = Rest(t, "GET", "/api/v3/p2p/tracker/peers", "Bearer " + *admin);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_NE(w.Body().find(R"("id":"127.0.0.1:9999","status":3)"), std::string::npos) << w.Body();
}

TEST_F(TrackerInProcess, FollowerForwardsPeerCallsToTheLeader) {
  auto& a = Start("node-a");
  auto& b = Start("node-b");
  ASSERT_TRUE(a.rest && b.rest);
  auto admin = standin_->IssueAdminToken("zvrp@node1");
  ASSERT_TRUE(admin);
  const std::string key = JoinKey(a, *admin);
  EXPECT_EQ(JoinKey(b, *admin), key) << "both trackers share the installation's key";

  // The first tracker won the election; the second forwards to it.
  auto tls = Tls(b);
  ASSERT_TRUE(tls);
  const std::string peer = "127.0.0.1:9997";
  ASSERT_FALSE(Join(tls, key, peer).empty()) << "join is served by the follower itself";
  const std::string token = WorkToken(*standin_, peer);
  auto st = Register(tls, token, peer);
  EXPECT_TRUE(st.ok()) << st.error_message();

  // The leader knows the peer; a forwarded refusal keeps the leader's status.
  auto w = Rest(a, "GET", "/api/v3/p2p/tracker/peers", "Bearer " + *admin);
  EXPECT_NE(w.Body().find("127.0.0.1:9997"), std::string::npos) << w.Body();
  EXPECT_EQ(Register(tls, token, "127.0.0.1:9996").error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(Rest(b, "GET", "/api/v3/p2p/tracker/peers", "Bearer " + *admin).StatusCode(), 500)
      << "a follower without a router URL cannot forward REST requests";

}

TEST_F(TrackerInProcess, ForcedInsecureServerSignsNothing) {
  auto& t = Start("node-a", true);
  ASSERT_TRUE(t.rest);
  auto plain = grpc::CreateChannel("127.0.0.1:" + std::to_string(t.port), grpc::InsecureChannelCredentials());
  grpc::ClientContext call;
  call.set_deadline(Deadline());
  pb::FindIpRequest req;
  pb::FindIpResponse resp;
  auto st = pb::PeerJoinResource::NewStub(plain)->FindIp(&call, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(resp.ip().starts_with("127.0.0.1:")) << resp.ip();
  for (const auto& r : standin_->Requests()) EXPECT_EQ(r.path.find("certificate/sign"), std::string::npos) << r.path;
}

TEST(LogTrackerConfigTest, LeavesOutDefaultsLookalikesAndTheJoinKey) {
  config::TrackerConfigImpl raw;
  raw.Port = 8852;
  raw.InsecurePort = 8850;
  raw.SelfAddress = "10.0.0.1:8852";
  raw.JoinKey = "00112233445566778899aabbccddeeff";
  raw.MaximumPeersPerFile = 20;
  raw.ReportTrackerAvailablePeriod = std::chrono::seconds(5);
  const std::string line = LogTrackerConfig(raw);
  EXPECT_EQ(line.rfind("Port:8852; SelfAddress:10.0.0.1:8852; ", 0), 0u) << line;
  EXPECT_NE(line.find("ReportTrackerAvailablePeriod:5s; "), std::string::npos) << line;
  for (const char* absent : {"InsecurePort", "JoinKey", "0011223344", "MaximumPeersPerFile", "ForceInsecureServer",
                             "InternalPort"}) {
    EXPECT_EQ(line.find(absent), std::string::npos) << absent << " in " << line;
  }
}

}  // namespace
}  // namespace zv::p2p::tracker::application
