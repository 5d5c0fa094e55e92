// Doubles of the tracker's high-availability service and peer registry for
// the tests of the handlers, the REST API and the call home: the leader and
// the join key are set by the test, role changes are driven by hand, and
// registry calls are recorded. Safe for concurrent use.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <set>

#include "p2p/common/auth/authentication.h"
#include "p2p/tracker/service/ha_service.h"
#include "p2p/tracker/service/peer_service.h"

namespace zv::p2p::tracker::testing {

class FakeHa final : public service::HaService {
 public:
  // Set before use, or under no concurrent call.
  std::string leader_address;
  std::string leader_node;
  std::string join_key;  // hexadecimal; empty: none stored
  std::optional<zv::Error> leader_error;
  std::int64_t revision = 7;

  zv::Result<std::string> AttemptToWriteAndGetInitialJoinKey(const zv::Context&) override { return join_key; }
  zv::Result<std::string> CompeteOnLeaderPosition(const zv::Context& ctx) override {
    BecomeLeader(ctx);
    return leader_address;
  }
  zv::Result<std::string> GenerateAndAttemptToSetJoinKey(const zv::Context&,
                                                         std::optional<service::ConfigEntity>) override {
    return zv::Fail(zv::Error("could not generate join key. join key is provided by the tracker configuration"));
  }
  zv::Result<service::EntryRead<service::KeyDetails>> GetJoinKeyFromConfig(const zv::Context&) override {
    service::EntryRead<service::KeyDetails> r;
    r.value.JoinKey = join_key;
    return r;
  }
  zv::Result<service::EntryRead<service::LeaderDetails>> GetLeaderFromConfig(const zv::Context&) override {
    if (leader_error) return zv::Fail(*leader_error);
    service::EntryRead<service::LeaderDetails> r;
    r.value = {leader_address, leader_node};
    return r;
  }
  std::int64_t GetRevision(const zv::Context&) override { return revision; }
  zv::Status HandleStaleLeader(const zv::Context&) override { return zv::Ok(); }
  void RegisterLeaderHandler(const zv::Context&, service::LeaderHandler h) override {
    std::lock_guard l(mu_);
    leaders_.push_back(std::move(h));
  }
  void RegisterProxyHandler(const zv::Context&, service::FollowerHandler h) override {
    std::lock_guard l(mu_);
    followers_.push_back(std::move(h));
  }
  void ReportErrorToDaemon(const zv::Context&, std::int64_t rev) override {
    std::lock_guard l(mu_);
    reports_.push_back(rev);
  }
  void StartHaDaemon(const zv::Context&) override {}
  void StopHaDaemon() override {}
  std::optional<service::LeaderDetails> CachedLeader() override {
    return service::LeaderDetails{leader_address, leader_node};
  }

  // Runs the registered handlers as a switch would.
  void BecomeLeader(const zv::Context& ctx) {
    for (auto& h : Leaders()) h(ctx);
  }
  void BecomeFollower(const zv::Context& ctx, const std::function<std::shared_ptr<grpc::Channel>()>& open) {
    for (auto& h : Followers()) h(ctx, open());
  }
  std::vector<std::int64_t> Reports() {
    std::lock_guard l(mu_);
    return reports_;
  }

 private:
  std::vector<service::LeaderHandler> Leaders() {
    std::lock_guard l(mu_);
    return leaders_;
  }
  std::vector<service::FollowerHandler> Followers() {
    std::lock_guard l(mu_);
    return followers_;
  }
  std::mutex mu_;
  std::vector<service::LeaderHandler> leaders_;
  std::vector<service::FollowerHandler> followers_;
  std::vector<std::int64_t> reports_;
};

// Records the calls the handlers make; answers from fixed values.
class FakePeers final : public service::PeerService {
 public:
  std::vector<service::PeerSnapshot> snapshots;  // set before use
  std::optional<zv::Error> refuse;               // every write fails with it

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  zv::Result<service::pb::ReportDeletedFileResponse> DeleteFile(const zv::Context&, const std::string& peer,
                                                                const std::string&) override {
    return Record("DeleteFile " + peer, service::pb::ReportDeletedFileResponse{});
  }
  zv::Result<std::vector<service::pb::PeerInfo>> GetMorePeers(const zv::Context&, const std::string& peer,
                                                              const std::string&, const std::string&) override {
    return Record("GetMorePeers " + peer, std::vector<service::pb::PeerInfo>{});
  }
  std::vector<service::PeerSnapshot> GetPeerSnapshots(const zv::Context&, bool) override { return snapshots; }
  std::int64_t GetPeersCount(bool) override { return static_cast<std::int64_t>(snapshots.size()); }
  zv::Result<service::pb::GetPeersInfoResponse> GetPeersInfo(const zv::Context&, const std::string& peer,
                                                             const std::string&, const std::string&) override {
    return Record("GetPeersInfo " + peer, service::pb::GetPeersInfoResponse{});
  }
  zv::Result<service::pb::PeerAvailableResponse> PeerAvailable(const zv::Context&, const std::string& peer) override {
    return Record("PeerAvailable " + peer, service::pb::PeerAvailableResponse{});
  }
  zv::Result<service::pb::PeerUnavailableResponse> PeerUnavailable(const zv::Context&,
                                                                   const std::string& peer) override {
    return Record("PeerUnavailable " + peer, service::pb::PeerUnavailableResponse{});
  }
  void Refresh(const zv::Context&) override { (void)Record("Refresh", 0); }
  zv::Result<service::pb::RegisterPeerResponse> RegisterPeer(const zv::Context&, const std::string& peer,
                                                             const std::vector<service::pb::File>&, std::int64_t,
                                                             std::int64_t, const std::string&) override {
    return Record("RegisterPeer " + peer, service::pb::RegisterPeerResponse{});
  }
  zv::Result<service::pb::ReportFileResponse> ReportFile(const zv::Context&, const std::string& peer,
                                                         const std::string&, const std::string&, const std::string&,
                                                         std::int64_t) override {
    return Record("ReportFile " + peer, service::pb::ReportFileResponse{});
  }
  zv::Result<service::pb::ReportPieceResponse> ReportPiece(const zv::Context&, const std::string& peer,
                                                           const std::string&, const std::string&,
                                                           std::int64_t) override {
    return Record("ReportPiece " + peer, service::pb::ReportPieceResponse{});
  }
  zv::Result<service::pb::ReportTrackerPeerAvailableResponse> TrackerPeerAvailable(const zv::Context&,
                                                                                   const std::string& url) override {
    return Record("TrackerPeerAvailable " + url, service::pb::ReportTrackerPeerAvailableResponse{});
  }

 private:
  template <class T>
  zv::Result<T> Record(std::string call, T value) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
    if (refuse) return zv::Fail(*refuse);
    return value;
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Work tokens: every peer but the refused ones. Administrator tokens: the
// listed ones only.
class FakeAuth final : public common::authentication::CommonAuthService {
 public:
  std::set<std::string> refused_peers;  // set before use
  std::set<std::string> admin_tokens;   // set before use
  zv::Status AssertDownloadPathMatchToken(const zv::Context&, const std::string&) override { return zv::Ok(); }
  zv::Status AssertPeerSystemToken(const zv::Context&, const std::string& peer_url) override {
    if (refused_peers.contains(peer_url)) return zv::Fail(zv::Error("token subject does not name the peer"));
    return zv::Ok();
  }
  zv::Status AssertToken(const zv::Context&, const std::string& token,
                         const accessclient::models::ServiceId&) override {
    if (!admin_tokens.contains(token)) return zv::Fail(zv::Error("token is not an administrator's token"));
    return zv::Ok();
  }
};

}  // namespace zv::p2p::tracker::testing
