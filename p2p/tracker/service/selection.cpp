// Peer selection: which holders of a file a downloading peer is sent to.
#include <algorithm>
#include <chrono>

#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/util/sanitize.h"
#include "p2p/tracker/service/peer_service_impl.h"

namespace zv::p2p::tracker::service::internal {
namespace {

using Clock = std::chrono::steady_clock;

bool IsSeederLike(const pb::PeerInfo& p) {
  return p.peer_type() == pb::PeerInfo::SEEDER || p.peer_type() == pb::PeerInfo::TRACKER;
}

// Downloaders qualify once they hold about a tenth of what their bitfield
// spans; short bitfields always do.
bool HasEnoughPieces(const std::string& bitfield) {
  const std::int64_t len = static_cast<std::int64_t>(bitfield.size());
  return common::byteutil::CountOneBitsInBytes(bitfield) >= ((len - 1) * 8) / 10;
}

std::int64_t UnixMillis(Environment::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

zv::Result<std::vector<pb::PeerInfo>> PeerServiceImpl::GetMorePeers(const zv::Context& ctx,
                                                                    const std::string& peer_url,
                                                                    const std::string& filename,
                                                                    const std::string& checksum) {
  auto answer = GetPeersInfoImpl(ctx, peer_url, filename, checksum, false);
  if (!answer) return zv::Fail(answer.error());
  return std::vector<pb::PeerInfo>(answer->peers().begin(), answer->peers().end());
}

zv::Result<pb::GetPeersInfoResponse> PeerServiceImpl::GetPeersInfo(const zv::Context& ctx,
                                                                   const std::string& peer_url,
                                                                   const std::string& filename,
                                                                   const std::string& checksum) {
  return GetPeersInfoImpl(ctx, peer_url, filename, checksum, true);
}

zv::Result<pb::GetPeersInfoResponse> PeerServiceImpl::GetPeersInfoImpl(const zv::Context& ctx,
                                                                       const std::string& peer_url,
                                                                       const std::string& filename,
                                                                       const std::string& checksum, bool first) {
  const auto start = Clock::now();
  if (auto st = authClient_->AssertDownloadPathMatchToken(ctx, filename); !st) return zv::Fail(st.error());
  if (!Peers()->Load(peer_url)) {
    auto err = zv::Errorf("peer %s did not register on this tracker", peer_url);
    logger_->Warningfc(ctx, "Failed to get peers info for peer: %v", err);
    return zv::Fail(err);
  }
  const auto asserted = Clock::now();
  if (first) SlowDownRequests(ctx, peer_url, filename);
  const std::string name = common::sanitize::Path(filename);
  std::string checksum_hex = Hex(checksum);

  // A first request reads the repository's own file (once; it is cached),
  // so its checksum is known before any peer's report is trusted.
  std::optional<zv::Result<common::store::FileInfo>> tracker_file;
  if (first && pieceRetriever_) tracker_file = pieceRetriever_->FileInfoByFilename(ctx, filename);
  if (tracker_file && tracker_file->has_value()) {
    // The repository's size bounds the pieces that reports of this file name.
    RecordKnownSize(name, Hex((*tracker_file)->Checksum), (*tracker_file)->Size);
    if (checksum_hex.empty()) checksum_hex = Hex((*tracker_file)->Checksum);
  }
  if (checksum_hex.empty()) checksum_hex = RecordedChecksum(name).value_or("");
  const auto slowed = Clock::now();

  auto answer = ToPeersDownloadInfo(name, checksum_hex);
  if (tracker_file) AppendTrackerIfContainsFile(answer, *tracker_file, name);
  const auto calculated = Clock::now();

  std::vector<pb::PeerInfo> peers(answer.peers().begin(), answer.peers().end());
  RandomizeAndLimit(peers);
  answer.clear_peers();
  for (auto& p : peers) *answer.add_peers() = std::move(p);
  const auto randomized = Clock::now();

  if (first) {
    int seeders = 0, downloaders = 0, trackers = 0;
    for (const auto& p : answer.peers()) {
      seeders += p.peer_type() == pb::PeerInfo::SEEDER;
      downloaders += p.peer_type() == pb::PeerInfo::DOWNLOADER;
      trackers += p.peer_type() == pb::PeerInfo::TRACKER;
    }
    logger_->Debugfc(ctx,
                     "%d peers (%d seeders, %d downloaders, %d trackers) for %s with file checksum %s and size %d "
                     "(assert: %v; slowdown: %v; calc_info: %v; randomize: %v)",
                     answer.peers_size(), seeders, downloaders, trackers, name, Hex(answer.checksum()), answer.size(),
                     asserted - start, slowed - asserted, calculated - slowed, randomized - calculated);
  }
  return answer;
}

void PeerServiceImpl::SlowDownRequests(const zv::Context& ctx, const std::string& peer_url,
                                       const std::string& filename) {
  EnsureFileIsNotInInitialProcessing(ctx, filename);
  const auto minimum = config_->GetRateLimitSleepMinimum();
  const auto maximum = config_->GetRateLimitSleepMaximum();
  if (minimum >= maximum) return;
  const auto window = config_->GetRateLimitSleepRangeDuration();
  bool already_in_window = false;
  std::int64_t count = 0;
  for (const auto& p : Peers()->Values()) {
    std::lock_guard l(p->lock);
    const auto now = env_->Now();
    const bool recent = p->lastPeerInfoRequest && *p->lastPeerInfoRequest + window > now;
    if (p->peerUrl == peer_url) {
      already_in_window = recent;
      p->lastPeerInfoRequest = now;
      ++count;
    } else if (recent) {
      ++count;
    }
  }
  if (already_in_window || count < config_->GetMaximumPeersPerFile() / 4) return;
  const auto pause = minimum + std::chrono::nanoseconds(env_->Int63n((maximum - minimum).count()));
  logger_->Debugfc(ctx, "Slowing down peer %s by %v", peer_url, pause);
  env_->Sleep(ctx, pause);
}

pb::GetPeersInfoResponse PeerServiceImpl::ToPeersDownloadInfo(const std::string& name,
                                                              const std::string& checksum_hex) {
  pb::GetPeersInfoResponse answer;
  const auto now = env_->Now();
  for (const auto& p : Peers()->Values()) {
    std::lock_guard l(p->lock);
    if (!IsAvailable(*p, now)) {
      logger_->Tracefc(zv::Context::Background(), "Peer %s last seen at %v and therefore is not available",
                       p->peerUrl, UnixMillis(p->lastSeen));
      continue;
    }
    auto it = p->bitfield.find(name);
    if (it == p->bitfield.end()) continue;
    const auto& entry = it->second;
    pb::PeerInfo info;
    if (entry.size > 0) {
      info.set_peer_type(pb::PeerInfo::SEEDER);
      answer.set_size(std::max(answer.size(), entry.size));
    } else if (HasEnoughPieces(entry.bitfield)) {
      info.set_peer_type(pb::PeerInfo::DOWNLOADER);
    } else {
      continue;
    }
    info.set_client_url(p->peerUrl);
    info.set_bitfield(entry.bitfield);
    *answer.add_peers() = std::move(info);
  }
  if (!checksum_hex.empty()) {
    auto raw = commons::crypto::primitives::HexDecode(checksum_hex);
    if (raw) {
      answer.set_checksum(*raw);
    } else {
      logger_->Debugfc(zv::Context::Background(), "Could not parse checksum hex value (%s) for file %s. Error: %+v",
                       checksum_hex, name, raw.error());
    }
  }
  return answer;
}

void PeerServiceImpl::AppendTrackerIfContainsFile(pb::GetPeersInfoResponse& answer,
                                                  const zv::Result<common::store::FileInfo>& tracker_file,
                                                  const std::string& name) {
  const auto& bg = zv::Context::Background();
  if (!tracker_file) {
    logger_->Debugfc(bg, "File %s not found in Depotrix. Ignoring Depotrix as a peer. Original error: %+v", name,
                     tracker_file.error());
    return;
  }
  const auto& info = *tracker_file;
  if (!answer.checksum().empty() && answer.checksum() != info.Checksum) {
    logger_->Debugfc(bg, "Tracker file checksum (%s) is different than requested (%s). Skipping", Hex(info.Checksum),
                     Hex(answer.checksum()));
    return;
  }
  if (info.Checksum.empty()) return;
  std::int64_t seeders = 0;
  bool include = true;
  for (const auto& p : answer.peers()) {
    if (p.peer_type() == pb::PeerInfo::SEEDER && ++seeders >= config_->GetMinimalSeedersToExcludeTracker()) {
      include = false;
      break;
    }
  }
  if (include) {
    const std::string full = common::byteutil::FullBitfieldForSize(info.Size);
    const auto now = env_->Now();
    const auto leeway = config_->GetMinimumPeerUnavailableLeeway();
    for (const auto& t : trackerPeers_.Values()) {
      std::lock_guard l(t->lock);
      if (now - t->lastSeen > leeway) continue;
      auto* entry = answer.add_peers();
      entry->set_client_url(t->peerUrl);
      entry->set_bitfield(full);
      entry->set_peer_type(pb::PeerInfo::TRACKER);
    }
    auto* self = answer.add_peers();
    self->set_client_url(config_->GetSelfAddress());
    self->set_bitfield(full);
    self->set_peer_type(pb::PeerInfo::TRACKER);
  }
  answer.set_checksum(info.Checksum);
  answer.set_size(info.Size);
}

void PeerServiceImpl::RandomizeAndLimit(std::vector<pb::PeerInfo>& peers) {
  // Fisher-Yates over the shared source.
  for (std::int64_t i = static_cast<std::int64_t>(peers.size()) - 1; i > 0; --i) {
    std::swap(peers[i], peers[env_->Int63n(i + 1)]);
  }
  const std::int64_t max = config_->GetMaximumPeersPerFile();
  const size_t seeder_limit = static_cast<size_t>(std::max<std::int64_t>(max / 2, 0));
  std::vector<size_t> noted;
  for (size_t i = 0; i < peers.size() && noted.size() < seeder_limit; ++i) {
    if (IsSeederLike(peers[i])) noted.push_back(i);
  }
  for (size_t k = 0; k < noted.size(); ++k) {
    if (!IsSeederLike(peers[k])) std::swap(peers[k], peers[noted[k]]);
  }
  const size_t keep = static_cast<size_t>(std::max<std::int64_t>(max, 0));
  if (peers.size() > keep) peers.resize(keep);
}

}  // namespace zv::p2p::tracker::service::internal
