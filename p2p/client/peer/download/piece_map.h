// The piece map of one download attempt: for every piece, the accepted
// peers that hold it; pieces held locally are done; pieces that ordinary
// peers hold are left to them, the tracker serving only what nobody else
// has. Pieces are ordered in windows from the start of the file (shuffled
// inside each window) and dealt to the accepted peers in turn. The
// missing-piece map lets each piece be taken once per attempt.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/client/storage/bitfield_storage.h"
#include "p2p/common/store/store.h"
#include "peer_tracking.pb.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::client::peer::download {

using PeerInfo = com::zorvik::p2p::v1::tracker::PeerInfo;

struct BitfieldElement {
  std::int32_t peerType = 0;
  std::int64_t pieceNumber = 0;
  std::vector<int> peers;  // positions in the tracker's list, in list order
  bool assigned = false;
};

struct BitfieldMap {
  std::vector<BitfieldElement> bitfields;
  std::int64_t streamShuffleWindowSize = 0;
};

struct MissingPieceState {
  std::mutex lock;
  std::atomic<bool> assigned{false};
};

// Filled before any source starts; afterwards only the flags change.
using MissingPieces = std::map<std::int64_t, std::unique_ptr<MissingPieceState>>;

// Whether the peer filter leaves `peer` out: itself, an empty bitfield, or
// 3 or more critical errors in this download.
bool LeftOut(const PeerInfo& peer, const std::string& selfAddress, const std::map<std::string, int>& peersBlacklist);

struct FullMap {
  BitfieldMap map;
  std::vector<int> accepted;
};

// Bits past `totalPieces` (the file's piece count) are ignored.
zv::Result<FullMap> calculateBitfieldFullMap(const zv::Context& ctx, storage::BitfieldStorageService& store,
                                             const std::string& path, const std::vector<PeerInfo>& peers,
                                             const std::map<std::string, int>& peersBlacklist,
                                             const std::string& selfAddress, std::int64_t windowSize,
                                             std::int64_t totalPieces);

struct PieceCounts {
  std::int64_t total = 0;
  std::int64_t needed = 0;
  std::int64_t available = 0;
};
PieceCounts countPiecesToDownload(const BitfieldMap& map, std::int64_t size);

// One list per position from 0 to the largest accepted one.
std::vector<std::vector<std::int64_t>> findPiecesNumbersToDownload(BitfieldMap& map, const std::vector<int>& accepted,
                                                                   MissingPieces& missing);

bool assignPieceToDownload(std::int64_t piece, MissingPieces& missing);

std::vector<std::int64_t> appendPossiblePiecesToDownload(const PeerInfo& peer, const MissingPieces& missing,
                                                         std::vector<std::int64_t> list,
                                                         const std::map<std::int64_t, common::store::MetaPiece>& metas);

}  // namespace zv::p2p::client::peer::download
