#include <algorithm>
#include <chrono>

#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/proto/grpc_error.h"
#include "p2p/common/util/misc.h"
#include "p2p/common/util/sanitize.h"
#include "p2p/tracker/service/peer_service_impl.h"
#include "platform/format/format.h"

namespace zv::p2p::tracker::service {

std::int64_t FileSnapshot::GetSizeDownloaded() const {
  if (size != 0) return size;
  return common::byteutil::CountOneBitsInBytes(bitfield) * common::byteutil::kPieceSize;
}

namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

zv::Error NotRecognized() { return zv::Error("peer isn't recognized"); }

zv::Error WithCode(zv::Error err, grpc::StatusCode code) { return common::grpcerror::WithStatusCode(err, code); }

// Whether `files` may take an entry for `name`; with the peer's lock held.
zv::Status RoomFor(const std::unordered_map<std::string, FileSnapshot>& files, const std::string& name,
                   const std::string& peer_url) {
  if (files.size() < kMaxFilesPerPeer || files.contains(name)) return zv::Ok();
  return zv::Fail(WithCode(zv::Errorf("peer %s already holds %d files", peer_url, kMaxFilesPerPeer),
                           grpc::StatusCode::RESOURCE_EXHAUSTED));
}

// A file checksum is a SHA-256; longer ones are refused rather than kept.
zv::Status CheckChecksum(const std::string& checksum) {
  if (checksum.size() <= kMaxChecksumBytes) return zv::Ok();
  return zv::Fail(WithCode(zv::Errorf("checksum of %d bytes is longer than %d", checksum.size(), kMaxChecksumBytes),
                           grpc::StatusCode::INVALID_ARGUMENT));
}

// What the registry's records take in memory, near enough to bound it: the
// map nodes and strings of a peer record, of a file entry (its name twice,
// as key and field), of a recorded checksum or size.
constexpr std::int64_t kPeerRecordBytes = 256;
constexpr std::int64_t kFileEntryBytes = 160;
constexpr std::int64_t kNameEntryBytes = 96;

std::int64_t Size(const std::string& s) { return static_cast<std::int64_t>(s.size()); }

std::int64_t EntryBytes(const FileSnapshot& e) {
  return kFileEntryBytes + 2 * Size(e.filename) + static_cast<std::int64_t>(e.bitfield.capacity()) + Size(e.packageType);
}
std::int64_t NameEntryBytes(const std::string& name, const std::string& value) {
  return kNameEntryBytes + Size(name) + Size(value);
}

}  // namespace

std::string Hex(std::string_view bytes) { return commons::crypto::primitives::HexEncode(bytes); }

PeerServiceImpl::PeerServiceImpl(std::shared_ptr<config::TrackerConfig> cfg,
                                 std::shared_ptr<commons::log::Logger> logger,
                                 std::shared_ptr<common::store::TrackerPieceRetrieverConsumer> piece_provider,
                                 std::shared_ptr<common::authentication::CommonAuthService> auth,
                                 std::shared_ptr<NetworkInspectService> conductor, std::shared_ptr<Environment> env)
    : config_(std::move(cfg)),
      logger_(std::move(logger)),
      pieceRetriever_(std::move(piece_provider)),
      authClient_(std::move(auth)),
      conductor_(std::move(conductor)),
      env_(env ? std::move(env) : RealEnvironment()),
      peers_(std::make_shared<PeerMap>()) {}

std::shared_ptr<PeerMap> PeerServiceImpl::Peers() const {
  std::lock_guard l(peersSwapMu_);
  return peers_;
}

bool PeerServiceImpl::IsAvailable(const Peer& p, Environment::TimePoint now) const {
  return now - p.lastSeen <= config_->GetMinimumPeerUnavailableLeeway();
}

void PeerServiceImpl::UpdateFileToChecksum(const std::string& name, const std::string& checksum_hex) {
  {
    std::shared_lock l(checksumMu_);
    auto it = filenameToChecksum_.find(name);
    if (it != filenameToChecksum_.end() && it->second == checksum_hex) return;
  }
  std::unique_lock l(checksumMu_);
  auto it = filenameToChecksum_.find(name);
  if (it != filenameToChecksum_.end()) {
    checksumBytes_ += Size(checksum_hex) - Size(it->second);
    it->second = checksum_hex;
    return;
  }
  // A new name past the bound is not recorded: the checksum is only a hint
  // for a download that names none, and the report itself was accounted.
  const auto cost = NameEntryBytes(name, checksum_hex);
  if (Peers()->bytes.load() + checksumBytes_.load() + cost > config_->GetMaximumRegistryBytes()) {
    logger_->Debugfc(zv::Context::Background(), "Registry is full: checksum of %s not recorded", name);
    return;
  }
  checksumBytes_ += cost;
  filenameToChecksum_.emplace(name, checksum_hex);
}

std::int64_t PeerServiceImpl::KnownSize(const std::string& name, const std::string& checksum_hex) const {
  std::shared_lock l(checksumMu_);
  auto it = knownSizes_.find(name);
  return it != knownSizes_.end() && it->second.first == checksum_hex ? it->second.second : 0;
}

void PeerServiceImpl::RecordKnownSize(const std::string& name, const std::string& checksum_hex, std::int64_t size) {
  if (size <= 0 || checksum_hex.empty()) return;
  std::unique_lock l(checksumMu_);
  auto it = knownSizes_.find(name);
  if (it != knownSizes_.end()) {
    checksumBytes_ += Size(checksum_hex) - Size(it->second.first);
    it->second = {checksum_hex, size};
    return;
  }
  const auto cost = NameEntryBytes(name, checksum_hex);
  if (Peers()->bytes.load() + checksumBytes_.load() + cost > config_->GetMaximumRegistryBytes()) return;
  checksumBytes_ += cost;
  knownSizes_.emplace(name, std::make_pair(checksum_hex, size));
}

std::int64_t PeerServiceImpl::ShedRecordedChecksums(std::int64_t need) {
  std::unique_lock l(checksumMu_);
  std::int64_t freed = 0;
  while (freed < need && !filenameToChecksum_.empty()) {
    auto it = filenameToChecksum_.begin();
    freed += NameEntryBytes(it->first, it->second);
    filenameToChecksum_.erase(it);
  }
  while (freed < need && !knownSizes_.empty()) {
    auto it = knownSizes_.begin();
    freed += NameEntryBytes(it->first, it->second.first);
    knownSizes_.erase(it);
  }
  checksumBytes_ -= freed;
  return freed;
}

bool PeerServiceImpl::ReserveTotal(PeerMap& peers, std::int64_t delta) {
  if (delta <= 0) {
    peers.bytes += delta;
    return true;
  }
  const std::int64_t limit = config_->GetMaximumRegistryBytes();
  // The checksums and sizes recorded by name outlive the records that
  // brought them, and a later report records them again: they give their
  // room to peer records rather than leave the registry refusing peers.
  for (bool shed = false;; shed = true) {
    auto used = peers.bytes.load();
    std::int64_t over = 0;
    do {
      over = used + checksumBytes_.load() + delta - limit;
      if (over > 0) break;
    } while (!peers.bytes.compare_exchange_weak(used, used + delta));
    if (over <= 0) return true;
    if (shed || ShedRecordedChecksums(over) == 0) return false;
  }
}

zv::Status PeerServiceImpl::Reserve(PeerMap& peers, Peer& p, std::int64_t delta) {
  if (delta > 0 && p.bytes + delta > config_->GetMaximumRegistryBytesPerPeer()) {
    return zv::Fail(WithCode(zv::Errorf("peer %s holds %d bytes of file records; %d more would pass its limit of %d",
                                        p.peerUrl, p.bytes, delta, config_->GetMaximumRegistryBytesPerPeer()),
                             grpc::StatusCode::RESOURCE_EXHAUSTED));
  }
  if (!ReserveTotal(peers, delta)) {
    return zv::Fail(WithCode(zv::Errorf("the tracker's registry is full (%d bytes of peer and file records)",
                                        config_->GetMaximumRegistryBytes()),
                             grpc::StatusCode::RESOURCE_EXHAUSTED));
  }
  p.bytes += delta;
  return zv::Ok();
}

std::optional<std::string> PeerServiceImpl::RecordedChecksum(const std::string& name) const {
  std::shared_lock l(checksumMu_);
  auto it = filenameToChecksum_.find(name);
  if (it == filenameToChecksum_.end()) return std::nullopt;
  return it->second;
}

void PeerServiceImpl::EnsureFileIsNotInInitialProcessing(const zv::Context& ctx, const std::string& filename) {
  if (!pieceRetriever_) return;
  // Taking the entry's lock waits for a computation under way; dropping it
  // at once releases it.
  (void)pieceRetriever_->FileInfoLock(ctx, filename);
}

zv::Result<pb::RegisterPeerResponse> PeerServiceImpl::RegisterPeer(const zv::Context& ctx, const std::string& peer_url,
                                                                   const std::vector<pb::File>& files,
                                                                   std::int64_t cache_max_files,
                                                                   std::int64_t cache_max_bytes,
                                                                   const std::string& version) {
  if (auto st = authClient_->AssertPeerSystemToken(ctx, peer_url); !st) {
    logger_->Debugfc(ctx, "Token assertion error %+v ", st.error());
    return zv::Fail(st.error());
  }
  std::unordered_map<std::string, FileSnapshot> file_map;
  std::int64_t bytes = kPeerRecordBytes + Size(peer_url);
  const std::int64_t per_peer = config_->GetMaximumRegistryBytesPerPeer();
  std::vector<std::pair<std::string, std::string>> checksums;
  std::lock_guard registrations(peersLock_);
  for (const auto& f : files) {
    std::string name = common::sanitize::Path(f.filename());
    std::string checksum = Hex(f.checksum());
    if (checksum.empty()) continue;
    if (static_cast<std::int64_t>(f.bitfield().size()) > kMaxBitfieldBytes || !CheckChecksum(f.checksum())) {
      logger_->Debugfc(ctx, "Ignoring file %s of peer %s: bitfield of %d bytes, checksum of %d", name, peer_url,
                       f.bitfield().size(), f.checksum().size());
      continue;
    }
    if (!RoomFor(file_map, name, peer_url)) continue;
    FileSnapshot entry{f.bitfield(), f.size(), name, ""};
    const auto cost = EntryBytes(entry);
    auto old = file_map.find(name);
    const auto freed = old == file_map.end() ? 0 : EntryBytes(old->second);
    if (bytes + cost - freed > per_peer) {
      logger_->Debugfc(ctx, "Ignoring file %s of peer %s: its records would pass %d bytes", name, peer_url, per_peer);
      continue;
    }
    bytes += cost - freed;
    file_map[name] = std::move(entry);
    checksums.emplace_back(std::move(name), std::move(checksum));
  }
  const auto now = env_->Now();
  auto peers = Peers();
  auto existing = peers->Load(peer_url);
  {
    std::unique_lock<std::mutex> l;
    if (existing) l = std::unique_lock<std::mutex>(existing->lock);
    const std::int64_t before = existing ? existing->bytes : 0;
    if (!ReserveTotal(*peers, bytes - before)) {
      auto err = WithCode(zv::Errorf("the tracker's registry is full (%d bytes of peer and file records): peer %s is "
                                     "not registered",
                                     config_->GetMaximumRegistryBytes(), peer_url),
                          grpc::StatusCode::RESOURCE_EXHAUSTED);
      logger_->Warningfc(ctx, "%v", err);
      return zv::Fail(err);
    }
    if (existing) {
      existing->lastSeen = now;
      existing->bitfield = std::move(file_map);
      existing->cacheMaxFiles = cache_max_files;
      existing->cacheMaxBytes = cache_max_bytes;
      existing->bytes = bytes;
    } else {
      auto p = std::make_shared<Peer>(peer_url);
      p->bitfield = std::move(file_map);
      p->lastSeen = now;
      p->cacheMaxFiles = cache_max_files;
      p->cacheMaxBytes = cache_max_bytes;
      p->bytes = bytes;
      peers->Store(peer_url, std::move(p));
    }
  }
  for (const auto& [name, checksum] : checksums) UpdateFileToChecksum(name, checksum);
  logger_->Infofc(ctx, "Registered a new peer %s (%s) with %d files. Number of alive peers: %d", peer_url, version,
                  files.size(), GetPeersCount(true));
  return pb::RegisterPeerResponse();
}

zv::Result<pb::ReportPieceResponse> PeerServiceImpl::ReportPiece(const zv::Context& ctx, const std::string& peer_url,
                                                                 const std::string& filename,
                                                                 const std::string& checksum,
                                                                 std::int64_t piece_number) {
  const auto start = Clock::now();
  if (auto st = authClient_->AssertPeerSystemToken(ctx, peer_url); !st) return zv::Fail(st.error());
  const auto verified = Clock::now();
  if (piece_number < 0 || piece_number >= kMaxPieces) {
    return zv::Fail(WithCode(zv::Errorf("piece number %d is outside [0, %d)", piece_number, kMaxPieces),
                             grpc::StatusCode::OUT_OF_RANGE));
  }
  if (auto st = CheckChecksum(checksum); !st) return zv::Fail(st.error());
  auto peers = Peers();
  auto p = peers->Load(peer_url);
  if (!p) return pb::ReportPieceResponse();
  std::string name = common::sanitize::Path(filename);
  std::string checksum_hex = Hex(checksum);
  const std::int64_t repository_size = KnownSize(name, checksum_hex);
  std::lock_guard l(p->lock);
  const auto locked = Clock::now();
  p->lastSeen = env_->Now();
  if (auto st = RoomFor(p->bitfield, name, peer_url); !st) return zv::Fail(st.error());
  auto existing = p->bitfield.find(name);
  // A piece past the end of a file whose size is known has no place.
  const std::int64_t known = existing != p->bitfield.end() && existing->second.size > 0 ? existing->second.size
                                                                                        : repository_size;
  if (known > 0 && piece_number >= common::byteutil::PieceCount(known)) {
    return zv::Fail(WithCode(zv::Errorf("piece number %d is past the end of file %s (%d bytes)", piece_number, name,
                                        known),
                             grpc::StatusCode::OUT_OF_RANGE));
  }
  const size_t needed = static_cast<size_t>(piece_number / 8 + 1);
  const bool grows = existing == p->bitfield.end() || existing->second.bitfield.size() < needed;
  if (grows) {
    // The entry as it will be: a bitfield of exactly the bytes it needs.
    FileSnapshot grown = existing != p->bitfield.end()
                             ? FileSnapshot{"", existing->second.size, name, existing->second.packageType}
                             : FileSnapshot{"", 0, name, common::packagetype::FromContext(ctx, *logger_)};
    grown.bitfield = std::string(needed, '\0');
    if (existing != p->bitfield.end()) {
      std::copy(existing->second.bitfield.begin(), existing->second.bitfield.end(), grown.bitfield.begin());
    }
    const auto delta = EntryBytes(grown) - (existing != p->bitfield.end() ? EntryBytes(existing->second) : 0);
    if (auto st = Reserve(*peers, *p, delta); !st) return zv::Fail(st.error());
    existing = p->bitfield.insert_or_assign(name, std::move(grown)).first;
  }
  auto& entry = existing->second;
  entry.bitfield[piece_number / 8] = static_cast<char>(entry.bitfield[piece_number / 8] | (1 << (piece_number % 8)));
  UpdateFileToChecksum(name, checksum_hex);
  const auto stored = Clock::now();
  if (logger_->Enabled(commons::log::Level::kDebug)) {
    std::vector<int> bytes(entry.bitfield.begin(), entry.bitfield.end());
    for (auto& b : bytes) b &= 0xff;
    logger_->Debugfc(ctx,
                     "Saved reported piece %d on file %s for peer with url %s. bitfield %v. took %v (verify token %v; "
                     "lock peer %v; store %v)",
                     piece_number, name, peer_url, bytes, stored - start, verified - start, locked - verified,
                     stored - locked);
  }
  return pb::ReportPieceResponse();
}

zv::Result<pb::ReportFileResponse> PeerServiceImpl::ReportFile(const zv::Context& ctx, const std::string& peer_url,
                                                               const std::string& filename,
                                                               const std::string& checksum,
                                                               const std::string& bitfield, std::int64_t size) {
  if (auto st = authClient_->AssertPeerSystemToken(ctx, peer_url); !st) return zv::Fail(st.error());
  if (static_cast<std::int64_t>(bitfield.size()) > kMaxBitfieldBytes) {
    return zv::Fail(WithCode(zv::Errorf("bitfield of %d bytes is longer than %d", bitfield.size(), kMaxBitfieldBytes),
                             grpc::StatusCode::INVALID_ARGUMENT));
  }
  if (auto st = CheckChecksum(checksum); !st) return zv::Fail(st.error());
  auto peers = Peers();
  auto p = peers->Load(peer_url);
  if (!p) return pb::ReportFileResponse();
  std::lock_guard l(p->lock);
  p->lastSeen = env_->Now();
  std::string name = common::sanitize::Path(filename);
  if (auto st = RoomFor(p->bitfield, name, peer_url); !st) return zv::Fail(st.error());
  std::string package_type;
  auto existing = p->bitfield.find(name);
  if (existing != p->bitfield.end()) package_type = existing->second.packageType;
  FileSnapshot entry{bitfield, size, name, package_type};
  const auto delta = EntryBytes(entry) - (existing != p->bitfield.end() ? EntryBytes(existing->second) : 0);
  if (auto st = Reserve(*peers, *p, delta); !st) return zv::Fail(st.error());
  p->bitfield.insert_or_assign(name, std::move(entry));
  UpdateFileToChecksum(name, Hex(checksum));
  logger_->Debugfc(ctx, "Saved reported file %s for peer with url %s", name, peer_url);
  return pb::ReportFileResponse();
}

zv::Result<pb::ReportDeletedFileResponse> PeerServiceImpl::DeleteFile(const zv::Context& ctx,
                                                                      const std::string& peer_url,
                                                                      const std::string& filename) {
  if (auto st = authClient_->AssertPeerSystemToken(ctx, peer_url); !st) return zv::Fail(st.error());
  auto peers = Peers();
  auto p = peers->Load(peer_url);
  if (!p) return pb::ReportDeletedFileResponse();
  std::lock_guard l(p->lock);
  p->lastSeen = env_->Now();
  std::string name = common::sanitize::Path(filename);
  if (auto it = p->bitfield.find(name); it != p->bitfield.end()) {
    (void)Reserve(*peers, *p, -EntryBytes(it->second));  // giving back never fails
    p->bitfield.erase(it);
  }
  logger_->Tracefc(ctx, "Deleted file %s for peer with url %s", name, peer_url);
  return pb::ReportDeletedFileResponse();
}

zv::Result<pb::PeerAvailableResponse> PeerServiceImpl::PeerAvailable(const zv::Context& ctx,
                                                                     const std::string& peer_url) {
  if (auto st = authClient_->AssertPeerSystemToken(ctx, peer_url); !st) return zv::Fail(st.error());
  auto p = Peers()->Load(peer_url);
  if (!p) return zv::Fail(NotRecognized());
  pb::PeerAvailableResponse resp;
  std::lock_guard l(p->lock);
  p->lastSeen = env_->Now();
  if (conductor_) {
    if (auto test = conductor_->AssignTest(ctx, peer_url)) *resp.mutable_test_descriptor() = std::move(*test);
  }
  return resp;
}

zv::Result<pb::PeerUnavailableResponse> PeerServiceImpl::PeerUnavailable(const zv::Context& ctx,
                                                                         const std::string& peer_url) {
  if (auto st = authClient_->AssertPeerSystemToken(ctx, peer_url); !st) return zv::Fail(st.error());
  auto p = Peers()->Load(peer_url);
  if (!p) return zv::Fail(NotRecognized());
  std::lock_guard l(p->lock);
  p->lastSeen = env_->Now() - config_->GetMinimumPeerUnavailableLeeway() - std::chrono::nanoseconds(1);
  return pb::PeerUnavailableResponse();
}

zv::Result<pb::ReportTrackerPeerAvailableResponse> PeerServiceImpl::TrackerPeerAvailable(
    const zv::Context& ctx, const std::string& tracker_url) {
  if (auto st = authClient_->AssertPeerSystemToken(ctx, tracker_url); !st) return zv::Fail(st.error());
  auto t = trackerPeers_.Load(tracker_url);
  if (!t) {
    // Tracker records are never removed: each new one takes room for good.
    const auto cost = kPeerRecordBytes + Size(tracker_url);
    if (Peers()->bytes.load() + checksumBytes_.load() + cost > config_->GetMaximumRegistryBytes()) {
      return zv::Fail(WithCode(zv::Errorf("the tracker's registry is full (%d bytes of peer and file records)",
                                          config_->GetMaximumRegistryBytes()),
                               grpc::StatusCode::RESOURCE_EXHAUSTED));
    }
    bool made = false;
    t = trackerPeers_.LoadOrStore(tracker_url, [&] {
      made = true;
      return std::make_shared<TrackerPeer>(tracker_url);
    });
    if (made) checksumBytes_ += cost;
  }
  std::lock_guard l(t->lock);
  t->lastSeen = env_->Now();
  return pb::ReportTrackerPeerAvailableResponse();
}

std::vector<PeerSnapshot> PeerServiceImpl::GetPeerSnapshots(const zv::Context&, bool available_only) {
  std::vector<PeerSnapshot> out;
  const auto now = env_->Now();
  for (const auto& p : Peers()->Values()) {
    std::lock_guard l(p->lock);
    if (available_only && !IsAvailable(*p, now)) continue;
    PeerSnapshot s{p->peerUrl, p->lastSeen, p->cacheMaxFiles, p->cacheMaxBytes, {}};
    s.FileSnapshots.reserve(p->bitfield.size());
    for (const auto& [name, entry] : p->bitfield) s.FileSnapshots.push_back(entry);
    out.push_back(std::move(s));
  }
  return out;
}

std::int64_t PeerServiceImpl::GetPeersCount(bool available_only) {
  std::int64_t n = 0;
  const auto now = env_->Now();
  for (const auto& p : Peers()->Values()) {
    if (!available_only) {
      ++n;
      continue;
    }
    std::lock_guard l(p->lock);
    if (IsAvailable(*p, now)) ++n;
  }
  return n;
}

void PeerServiceImpl::Refresh(const zv::Context& ctx) {
  logger_->Warningfc(ctx, "Deleting all peers");
  auto fresh = std::make_shared<PeerMap>();
  std::lock_guard l(peersSwapMu_);
  peers_.swap(fresh);
}

}  // namespace internal

std::shared_ptr<PeerService> NewPeerService(std::shared_ptr<config::TrackerConfig> cfg,
                                            common::config::LoggerBearer& loggers,
                                            std::shared_ptr<common::store::TrackerPieceRetrieverConsumer> piece_provider,
                                            std::shared_ptr<common::authentication::CommonAuthService> auth,
                                            std::shared_ptr<NetworkInspectService> conductor,
                                            std::shared_ptr<Environment> env) {
  return std::make_shared<internal::PeerServiceImpl>(std::move(cfg), loggers.GetLogger("peer-service"),
                                                     std::move(piece_provider), std::move(auth), std::move(conductor),
                                                     std::move(env));
}

}  // namespace zv::p2p::tracker::service
