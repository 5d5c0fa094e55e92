#include "p2p/client/peer/download/piece_map.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "p2p/client/peer/download/events/events.h"
#include "platform/format/format.h"

namespace zv::p2p::client::peer::download {

namespace {

bool Contains(const std::vector<int>& list, int n) { return std::find(list.begin(), list.end(), n) != list.end(); }

// Windows in ascending order, shuffled inside; tracker-type elements (and
// everything without a window size) are placed at random.
void DownloadOrder(BitfieldMap& m) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  auto& all = m.bitfields;
  const auto w = m.streamShuffleWindowSize;
  std::vector<BitfieldElement> windowed, loose;
  for (auto& e : all) {
    (w > 0 && e.peerType != PeerInfo::TRACKER ? windowed : loose).push_back(std::move(e));
  }
  std::stable_sort(windowed.begin(), windowed.end(),
                   [w](const BitfieldElement& a, const BitfieldElement& b) { return a.pieceNumber / w < b.pieceNumber / w; });
  for (std::size_t i = 0; i < windowed.size();) {
    std::size_t j = i;
    while (j < windowed.size() && windowed[j].pieceNumber / w == windowed[i].pieceNumber / w) ++j;
    std::shuffle(windowed.begin() + static_cast<std::ptrdiff_t>(i), windowed.begin() + static_cast<std::ptrdiff_t>(j), rng);
    i = j;
  }
  std::shuffle(loose.begin(), loose.end(), rng);
  // Loose elements go to random places among the windowed ones.
  all = std::move(windowed);
  for (auto& e : loose) {
    std::uniform_int_distribution<std::size_t> at(0, all.size());
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(at(rng)), std::move(e));
  }
}

}  // namespace

bool LeftOut(const PeerInfo& peer, const std::string& selfAddress, const std::map<std::string, int>& peersBlacklist) {
  if (peer.client_url() == selfAddress || peer.bitfield().empty()) return true;
  auto it = peersBlacklist.find(peer.client_url());
  return it != peersBlacklist.end() && it->second > 2;
}

zv::Result<FullMap> calculateBitfieldFullMap(const zv::Context& ctx, storage::BitfieldStorageService& store,
                                             const std::string& path, const std::vector<PeerInfo>& peers,
                                             const std::map<std::string, int>& peersBlacklist,
                                             const std::string& selfAddress, std::int64_t windowSize,
                                             std::int64_t totalPieces) {
  std::string local;
  if (auto state = store.FileStateIfExist(ctx, path)) local = state->Bitfield;
  FullMap out;
  out.map.bitfields.reserve(8);
  out.map.streamShuffleWindowSize = windowSize;
  std::vector<int> trackers;
  for (std::size_t pos = 0; pos < peers.size(); ++pos) {
    const auto& peer = peers[pos];
    if (LeftOut(peer, selfAddress, peersBlacklist)) continue;
    const int p = static_cast<int>(pos);
    out.accepted.push_back(p);
    if (peer.peer_type() == PeerInfo::TRACKER) trackers.push_back(p);
    const auto& bits = peer.bitfield();
    // Only up to the file's piece count: a longer bitfield grows nothing.
    const auto len = std::min<std::int64_t>(static_cast<std::int64_t>(bits.size()) * 8, totalPieces);
    while (static_cast<std::int64_t>(out.map.bitfields.size()) < len) {
      out.map.bitfields.push_back(BitfieldElement{peer.peer_type(), static_cast<std::int64_t>(out.map.bitfields.size()), {}, false});
    }
    for (std::int64_t n = 0; n < len; ++n) {
      if ((static_cast<unsigned char>(bits[static_cast<std::size_t>(n / 8)]) >> (n % 8)) & 1u) {
        out.map.bitfields[static_cast<std::size_t>(n)].peers.push_back(p);
      }
    }
  }
  if (!peers.empty() && out.accepted.empty()) {
    return std::unexpected(zv::Error(zv::format::Sprintf("no peers to download from (file may not exist). Filename: %s", path)));
  }
  for (auto& e : out.map.bitfields) {
    const auto n = e.pieceNumber;
    if (static_cast<std::size_t>(n / 8) < local.size() && ((static_cast<unsigned char>(local[static_cast<std::size_t>(n / 8)]) >> (n % 8)) & 1u)) {
      e.assigned = true;
    }
    const bool others = std::any_of(e.peers.begin(), e.peers.end(), [&](int q) { return !Contains(trackers, q); });
    if (others) std::erase_if(e.peers, [&](int q) { return Contains(trackers, q); });
  }
  DownloadOrder(out.map);
  return out;
}

PieceCounts countPiecesToDownload(const BitfieldMap& map, std::int64_t size) {
  PieceCounts c;
  c.total = PieceCount(size);
  std::int64_t owned = 0;
  for (const auto& e : map.bitfields) {
    if (e.pieceNumber >= c.total) continue;
    if (e.assigned) {
      ++owned;
    } else if (!e.peers.empty()) {
      ++c.available;
    }
  }
  c.needed = c.total - owned;
  return c;
}

std::vector<std::vector<std::int64_t>> findPiecesNumbersToDownload(BitfieldMap& map, const std::vector<int>& accepted,
                                                                   MissingPieces& missing) {
  const int largest = accepted.empty() ? 0 : *std::max_element(accepted.begin(), accepted.end());
  std::vector<std::vector<std::int64_t>> lists(static_cast<std::size_t>(largest) + 1);
  std::size_t preferred = 0;
  for (auto& e : map.bitfields) {
    if (e.assigned) continue;
    missing[e.pieceNumber] = std::make_unique<MissingPieceState>();
    if (e.peers.empty() || accepted.empty()) continue;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      const std::size_t idx = (preferred + i) % accepted.size();
      if (!Contains(e.peers, accepted[idx])) continue;
      lists[static_cast<std::size_t>(accepted[idx])].push_back(e.pieceNumber);
      e.assigned = true;
      preferred = idx + 1;
      break;
    }
  }
  return lists;
}

bool assignPieceToDownload(std::int64_t piece, MissingPieces& missing) {
  auto it = missing.find(piece);
  if (it == missing.end()) return false;
  std::lock_guard<std::mutex> lock(it->second->lock);
  if (it->second->assigned.load()) return false;
  it->second->assigned.store(true);
  return true;
}

std::vector<std::int64_t> appendPossiblePiecesToDownload(const PeerInfo& peer, const MissingPieces& missing,
                                                         std::vector<std::int64_t> list,
                                                         const std::map<std::int64_t, common::store::MetaPiece>& metas) {
  if (peer.peer_type() == PeerInfo::TRACKER) return list;
  for (const auto& [n, state] : missing) {
    if (state->assigned.load(std::memory_order_relaxed) || metas.count(n) == 0) continue;
    if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
  }
  return list;
}

}  // namespace zv::p2p::client::peer::download
