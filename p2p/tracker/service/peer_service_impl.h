// Private to the tracker service library: the registry's records and the
// class shared by the registry (peer_service.cpp) and selection
// (selection.cpp).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "p2p/tracker/service/peer_service.h"

namespace zv::p2p::tracker::service::internal {

struct Peer {
  explicit Peer(std::string url) : peerUrl(std::move(url)) {}
  const std::string peerUrl;
  std::mutex lock;
  // Guarded by `lock`:
  std::unordered_map<std::string, FileSnapshot> bitfield;  // by sanitised name
  Environment::TimePoint lastSeen;
  std::optional<Environment::TimePoint> lastPeerInfoRequest;
  std::int64_t cacheMaxBytes = 0;
  std::int64_t cacheMaxFiles = 0;
  std::int64_t bytes = 0;  // what the record and its file entries take in memory
};

struct TrackerPeer {
  explicit TrackerPeer(std::string url) : peerUrl(std::move(url)) {}
  const std::string peerUrl;
  std::mutex lock;
  Environment::TimePoint lastSeen;  // guarded by `lock`
};

// A map safe for concurrent use whose values are shared records; readers
// take the records out and lock each on its own, never under the map's lock.
template <class V>
class ConcurrentMap {
 public:
  std::shared_ptr<V> Load(const std::string& key) const {
    std::shared_lock l(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
  }
  void Store(const std::string& key, std::shared_ptr<V> v) {
    std::unique_lock l(mu_);
    m_[key] = std::move(v);
  }
  // The record under `key`, stored from `make()` when there is none.
  template <class F>
  std::shared_ptr<V> LoadOrStore(const std::string& key, F make) {
    std::unique_lock l(mu_);
    auto& slot = m_[key];
    if (!slot) slot = make();
    return slot;
  }
  std::vector<std::shared_ptr<V>> Values() const {
    std::shared_lock l(mu_);
    std::vector<std::shared_ptr<V>> out;
    out.reserve(m_.size());
    for (const auto& [k, v] : m_) out.push_back(v);
    return out;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<V>> m_;  // guarded by mu_
};

// The peers of one generation of the registry (Refresh starts a new one),
// with the memory their records take.
class PeerMap : public ConcurrentMap<Peer> {
 public:
  std::atomic<std::int64_t> bytes{0};
};

class PeerServiceImpl final : public PeerService {
 public:
  PeerServiceImpl(std::shared_ptr<config::TrackerConfig> cfg, std::shared_ptr<commons::log::Logger> logger,
                  std::shared_ptr<common::store::TrackerPieceRetrieverConsumer> piece_provider,
                  std::shared_ptr<common::authentication::CommonAuthService> auth,
                  std::shared_ptr<NetworkInspectService> conductor, std::shared_ptr<Environment> env);

  // Registry (peer_service.cpp).
  zv::Result<pb::ReportDeletedFileResponse> DeleteFile(const zv::Context& ctx, const std::string& peer_url,
                                                       const std::string& filename) override;
  std::vector<PeerSnapshot> GetPeerSnapshots(const zv::Context& ctx, bool available_only) override;
  std::int64_t GetPeersCount(bool available_only) override;
  zv::Result<pb::PeerAvailableResponse> PeerAvailable(const zv::Context& ctx, const std::string& peer_url) override;
  zv::Result<pb::PeerUnavailableResponse> PeerUnavailable(const zv::Context& ctx,
                                                          const std::string& peer_url) override;
  void Refresh(const zv::Context& ctx) override;
  zv::Result<pb::RegisterPeerResponse> RegisterPeer(const zv::Context& ctx, const std::string& peer_url,
                                                    const std::vector<pb::File>& files, std::int64_t cache_max_files,
                                                    std::int64_t cache_max_bytes, const std::string& version) override;
  zv::Result<pb::ReportFileResponse> ReportFile(const zv::Context& ctx, const std::string& peer_url,
                                                const std::string& filename, const std::string& checksum,
                                                const std::string& bitfield, std::int64_t size) override;
  zv::Result<pb::ReportPieceResponse> ReportPiece(const zv::Context& ctx, const std::string& peer_url,
                                                  const std::string& filename, const std::string& checksum,
                                                  std::int64_t piece_number) override;
  zv::Result<pb::ReportTrackerPeerAvailableResponse> TrackerPeerAvailable(const zv::Context& ctx,
                                                                          const std::string& tracker_url) override;

  // Selection (selection.cpp).
  zv::Result<std::vector<pb::PeerInfo>> GetMorePeers(const zv::Context& ctx, const std::string& peer_url,
                                                     const std::string& filename,
                                                     const std::string& checksum) override;
  zv::Result<pb::GetPeersInfoResponse> GetPeersInfo(const zv::Context& ctx, const std::string& peer_url,
                                                    const std::string& filename,
                                                    const std::string& checksum) override;

 private:
  std::shared_ptr<PeerMap> Peers() const;
  bool IsAvailable(const Peer& p, Environment::TimePoint now) const;  // with p.lock held
  void UpdateFileToChecksum(const std::string& name, const std::string& checksum_hex);
  std::optional<std::string> RecordedChecksum(const std::string& name) const;
  // The size the repository gives the file `name` with checksum
  // `checksum_hex`; 0 when unknown.
  std::int64_t KnownSize(const std::string& name, const std::string& checksum_hex) const;
  void RecordKnownSize(const std::string& name, const std::string& checksum_hex, std::int64_t size);
  // Takes `delta` bytes of the registry's memory for `peers` when they fit
  // the total bound, dropping recorded checksums and sizes to make room; a
  // negative delta gives bytes back and always succeeds.
  bool ReserveTotal(PeerMap& peers, std::int64_t delta);
  // Drops recorded checksums and sizes until `need` bytes are free or none
  // is left; returns the bytes freed.
  std::int64_t ShedRecordedChecksums(std::int64_t need);
  // Takes `delta` bytes of the peer's and the registry's memory (the peer's
  // lock held), or the refusal that names the bound passed.
  zv::Status Reserve(PeerMap& peers, Peer& p, std::int64_t delta);
  void EnsureFileIsNotInInitialProcessing(const zv::Context& ctx, const std::string& filename);

  zv::Result<pb::GetPeersInfoResponse> GetPeersInfoImpl(const zv::Context& ctx, const std::string& peer_url,
                                                         const std::string& filename, const std::string& checksum,
                                                         bool first);
  void SlowDownRequests(const zv::Context& ctx, const std::string& peer_url, const std::string& filename);
  pb::GetPeersInfoResponse ToPeersDownloadInfo(const std::string& name, const std::string& checksum_hex);
  void AppendTrackerIfContainsFile(pb::GetPeersInfoResponse& answer,
                                   const zv::Result<common::store::FileInfo>& tracker_file,
                                   const std::string& name);
  void RandomizeAndLimit(std::vector<pb::PeerInfo>& peers);

  const std::shared_ptr<config::TrackerConfig> config_;
  const std::shared_ptr<commons::log::Logger> logger_;
  const std::shared_ptr<common::store::TrackerPieceRetrieverConsumer> pieceRetriever_;
  const std::shared_ptr<common::authentication::CommonAuthService> authClient_;
  const std::shared_ptr<NetworkInspectService> conductor_;
  const std::shared_ptr<Environment> env_;

  std::mutex peersLock_;  // serialises registrations
  mutable std::mutex peersSwapMu_;
  std::shared_ptr<PeerMap> peers_;  // guarded by peersSwapMu_ (the pointer; the map is its own)
  ConcurrentMap<TrackerPeer> trackerPeers_;
  mutable std::shared_mutex checksumMu_;
  std::unordered_map<std::string, std::string> filenameToChecksum_;  // guarded by checksumMu_
  // By name: the repository's checksum (hex) and size of the file.
  std::unordered_map<std::string, std::pair<std::string, std::int64_t>> knownSizes_;  // guarded by checksumMu_
  // What the two maps above and the tracker peers take in memory.
  std::atomic<std::int64_t> checksumBytes_{0};
};

// Lower-case hexadecimal of raw bytes.
std::string Hex(std::string_view bytes);

}  // namespace zv::p2p::tracker::service::internal
