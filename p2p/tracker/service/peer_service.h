// The peer registry: which peers of the installation are registered, when
// each was last heard from, which files each holds (a bitfield of 2 MiB
// pieces, or the size of a file held completely), the checksum each file
// name was last reported with, and which other tracker nodes are alive; and
// peer selection over it, which answers a peer that starts or continues a
// download with the peers (and trackers) to fetch from.
//
// Everything is in memory. Records are never removed by age: a quiet peer
// becomes unavailable and is skipped. Refresh empties the registry of peers
// in one swap when this tracker becomes the leader. The memory the records
// take is bounded per peer (maximumRegistryBytesPerPeer) and in total
// (maximumRegistryBytes, with the recorded checksums); reports past a bound
// are refused with RESOURCE_EXHAUSTED. Checksums longer than
// kMaxChecksumBytes are refused.
//
// Locks: `peersLock` serialises registrations; each peer record has its own
// lock for its fields and file entries. The order is peersLock, then one
// peer's lock; a peer's lock is never held while peersLock is taken, while
// the piece provider is called, or while another peer's lock is taken.
// Bitfields handed out are copies taken under the peer's lock.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "p2p/common/auth/authentication.h"
#include "p2p/common/config/config.h"
#include "p2p/common/store/store.h"
#include "p2p/tracker/config/config.h"
#include "p2p/tracker/service/environment.h"
#include "p2p/tracker/service/network_probe.h"
#include "peer_tracking.pb.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "tracker_peer_tracking.pb.h"

namespace zv::p2p::tracker::service {

namespace pb = com::zorvik::p2p::v1::tracker;

// Piece numbers from 0 up to but excluding this bound (a file of 2 TiB) are
// tracked; bitfields never grow past kMaxPieces / 8 bytes.
inline constexpr std::int64_t kMaxPieces = 1048576;
inline constexpr std::int64_t kMaxBitfieldBytes = kMaxPieces / 8;
// Files tracked per peer; reports of further files are refused.
inline constexpr std::size_t kMaxFilesPerPeer = 100000;
// A file checksum is a SHA-256; a longer one is refused.
inline constexpr std::size_t kMaxChecksumBytes = 64;

// A copy of one file entry of a peer.
struct FileSnapshot {
  std::string bitfield;     // bit i of byte i/8 (lowest first): piece i held
  std::int64_t size = 0;    // the file's size when held completely, else 0
  std::string filename;     // sanitised
  std::string packageType;  // empty when unknown

  bool IsFinished() const { return size > 0; }
  // `size` when complete, else the set bits times 2 MiB.
  std::int64_t GetSizeDownloaded() const;
  const std::string& GetFilename() const { return filename; }
  const std::string& GetPackageType() const { return packageType; }
};

// A copy of one peer record.
struct PeerSnapshot {
  std::string Url;
  Environment::TimePoint LastSeen;
  std::int64_t CacheMaxFiles = 0;
  std::int64_t CacheMaxBytes = 0;
  std::vector<FileSnapshot> FileSnapshots;
};

class PeerService {
 public:
  virtual ~PeerService() = default;

  // Removes the peer's entry for `filename`. An unknown peer: no error.
  virtual zv::Result<pb::ReportDeletedFileResponse> DeleteFile(const zv::Context& ctx, const std::string& peer_url,
                                                               const std::string& filename) = 0;
  // Holders of `filename` for a running download (no tracker, no slow-down).
  virtual zv::Result<std::vector<pb::PeerInfo>> GetMorePeers(const zv::Context& ctx, const std::string& peer_url,
                                                             const std::string& filename,
                                                             const std::string& checksum) = 0;
  // Every peer, or the available ones only.
  virtual std::vector<PeerSnapshot> GetPeerSnapshots(const zv::Context& ctx, bool available_only) = 0;
  virtual std::int64_t GetPeersCount(bool available_only) = 0;
  // Holders of `filename` for a download that starts: at most
  // maximumPeersPerFile, seeders first; the tracker and its cluster while
  // fewer than minimalSeedersToExcludeTracker peers seed; slowed down when
  // many peers start downloads at once.
  virtual zv::Result<pb::GetPeersInfoResponse> GetPeersInfo(const zv::Context& ctx, const std::string& peer_url,
                                                            const std::string& filename,
                                                            const std::string& checksum) = 0;
  // Marks the peer seen; the answer may carry its network test. An unknown
  // peer: "peer isn't recognized".
  virtual zv::Result<pb::PeerAvailableResponse> PeerAvailable(const zv::Context& ctx,
                                                              const std::string& peer_url) = 0;
  // Makes the peer unavailable at once; its files stay.
  virtual zv::Result<pb::PeerUnavailableResponse> PeerUnavailable(const zv::Context& ctx,
                                                                  const std::string& peer_url) = 0;
  // Forgets every peer; tracker peers and recorded checksums stay.
  virtual void Refresh(const zv::Context& ctx) = 0;
  // Records the peer with exactly the listed files (files with an empty
  // checksum, whose bitfield reaches past kMaxPieces, past the first
  // kMaxFilesPerPeer or past maximumRegistryBytesPerPeer are left out).
  // RESOURCE_EXHAUSTED when the registry has no room for the record
  // (maximumRegistryBytes).
  virtual zv::Result<pb::RegisterPeerResponse> RegisterPeer(const zv::Context& ctx, const std::string& peer_url,
                                                            const std::vector<pb::File>& files,
                                                            std::int64_t cache_max_files,
                                                            std::int64_t cache_max_bytes,
                                                            const std::string& version) = 0;
  // Replaces the peer's entry for the file. A bitfield past kMaxPieces is
  // refused (INVALID_ARGUMENT); a new file past kMaxFilesPerPeer, or an
  // entry past the peer's or the registry's memory bound, with
  // RESOURCE_EXHAUSTED; an unknown peer: no error.
  virtual zv::Result<pb::ReportFileResponse> ReportFile(const zv::Context& ctx, const std::string& peer_url,
                                                        const std::string& filename, const std::string& checksum,
                                                        const std::string& bitfield, std::int64_t size) = 0;
  // Sets one piece's bit; the package type comes from the context. A piece
  // number outside [0, kMaxPieces) or past the end of a file whose size is
  // known (the peer's complete copy, or the repository's file of that
  // checksum) is refused with OUT_OF_RANGE; a new file past
  // kMaxFilesPerPeer, or a bitfield past the peer's or the registry's
  // memory bound, with RESOURCE_EXHAUSTED; an unknown peer: no error.
  virtual zv::Result<pb::ReportPieceResponse> ReportPiece(const zv::Context& ctx, const std::string& peer_url,
                                                          const std::string& filename, const std::string& checksum,
                                                          std::int64_t piece_number) = 0;
  // Records another tracker node of the cluster as seen now.
  virtual zv::Result<pb::ReportTrackerPeerAvailableResponse> TrackerPeerAvailable(const zv::Context& ctx,
                                                                                  const std::string& tracker_url) = 0;
};

// `piece_provider` and `conductor` may be null (no tracker offered; no
// network tests). `env` null means RealEnvironment().
std::shared_ptr<PeerService> NewPeerService(std::shared_ptr<config::TrackerConfig> cfg,
                                            common::config::LoggerBearer& loggers,
                                            std::shared_ptr<common::store::TrackerPieceRetrieverConsumer> piece_provider,
                                            std::shared_ptr<common::authentication::CommonAuthService> auth,
                                            std::shared_ptr<NetworkInspectService> conductor,
                                            std::shared_ptr<Environment> env = nullptr);

}  // namespace zv::p2p::tracker::service
