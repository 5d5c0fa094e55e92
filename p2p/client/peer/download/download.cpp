#include "p2p/client/peer/download/download.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "p2p/client/peer/download/piece_map.h"
#include "p2p/client/peer/download/summary.h"
#include "p2p/client/storage/file/file.h"
#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/proto/grpc_error.h"
#include "p2p/common/util/sanitize.h"
#include "platform/digest/sha256.h"
#include "platform/format/format.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::client::peer::download {

namespace {

using Clock = std::chrono::steady_clock;
using common::stats::Recorder;
namespace trackerpb = com::zorvik::p2p::v1::tracker;

zv::Error Errorf(std::string text) { return zv::Error(std::move(text)); }

const std::string& EmptySha256() {
  static const std::string kSum = RawFromHex(zv::platform::digest::Sha256Hex(""));
  return kSum;
}

// Connection and meta-information failures that count against the peer.
zv::Error PeerFailure(const std::string& url, const zv::Error& err) {
  const auto code = common::grpcerror::CodeOf(err);
  if (code && (*code == grpc::StatusCode::UNKNOWN || *code == grpc::StatusCode::UNAVAILABLE)) {
    return CriticalPeerError(url, err);
  }
  return err;
}

// A context that carries the first client's call metadata but not its end.
zv::Context DetachedWithMetadata(const zv::Context& from) {
  zv::Context out = zv::Context::Background();
  if (const auto* md = zv::platform::grpcutil::OutgoingMetadata(from)) {
    for (const auto& [k, v] : *md) out = zv::platform::grpcutil::AppendToOutgoingMetadata(out, k, v);
  }
  return out;
}

// The attempt's own events: the tracker's announcement and, when nothing
// can be fetched, its single event and the end of the batch.
constexpr std::size_t kOwnEvents = 3;

struct AttemptOutcome {
  std::string checksum;
  zv::Status result = zv::Ok();
  bool nothingAvailable = false;  // pieces are needed that nobody offers yet
  bool trackerAway = false;       // run from the tracker's previous answer
};

// A failed tracker call that says the tracker cannot be reached (rather
// than an answer of the tracker's).
bool Unreachable(const zv::Error& err) {
  const auto code = common::grpcerror::CodeOf(err);
  return code && (*code == grpc::StatusCode::UNAVAILABLE || *code == grpc::StatusCode::DEADLINE_EXCEEDED);
}

class Service final : public DownloadService, public std::enable_shared_from_this<Service> {
 public:
  explicit Service(DownloadDeps d) : d_(std::move(d)) {
    auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
    rootCancel_ = cancel;
    root_ = ctx;
  }
  ~Service() override { Close(); }

  void Close() override {
    rootCancel_();
    downloads_.Join();
  }

  DownloadResult DownloadFromPeers(const zv::Context& ctx, const std::string& clientAddress, const std::string& path,
                                   const std::string& target, clients::SendDownloadData sendData) override;

 private:
  struct Download {
    std::string path, localPath, finalPath;
    std::shared_ptr<clients::FilePiecesSender> sender;
    std::map<std::string, int> peersBlacklist;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    // The tracker's last answer: the sources to go on with while it is away.
    std::optional<trackerpb::GetPeersInfoResponse> lastInfo;
  };

  zv::Status SendCached(const zv::Context& ctx, const std::string& path, const storage::FileState& state,
                        const clients::SendDownloadData& send) {
    d_.logger->Debugfc(ctx, "Sending cached file %s to client", path);
    const auto count = PieceCount(state.Size);
    if (count == 0) return send(std::make_shared<const std::string>(), 0, true);  // one empty last piece
    return storage::file::StreamFileInPieces(
        ctx, state.FilePath, std::numeric_limits<std::int32_t>::max(),
        [&](const zv::Context&, std::string& piece, std::int64_t n) {
          return send(std::make_shared<const std::string>(std::move(piece)), state.Size, n + 1 == count);
        });
  }

  std::optional<zv::Error> AttemptLoop(const zv::Context& dctx, Download& dl);
  AttemptOutcome Attempt(const zv::Context& dctx, Download& dl, const std::string& checksum);
  void Source(const zv::Context& dctx, const zv::Context& dlctx, const std::function<void()>& dlcancel,
              const PeerInfo& peer, std::vector<std::int64_t> pieces, proxy::EventQueue& out,
              MissingPieces& missing, const std::string& path, std::int64_t totalPieces);
  std::optional<Event> Worker(const zv::Context& dctx, const zv::Context& dlctx, PeerConnection& conn,
                              const std::string& url, int k, zv::platform::chan::Chan<std::int64_t>& jobs,
                              MissingPieces& missing, const std::map<std::int64_t, common::store::MetaPiece>& metas,
                              const std::string& path, std::atomic<std::uint32_t>& counter, proxy::EventQueue& out);

  template <class Request>
  Request TrackerRequest(const std::string& path, const std::string& checksum) const {
    Request r;
    r.set_client_url(d_.config->GetSelfGrpcAddress());
    r.set_filename(path);
    r.set_checksum(checksum);
    return r;
  }
  zv::Error TrackerFailure(const zv::Error& err) const {
    return CriticalTrackerError(Errorf(zv::format::Sprintf("could not get file download info from tracker on url %s. %+v",
                                                           d_.config->GetTrackerUrl(), err.Verbose())));
  }

  const DownloadDeps d_;
  zv::Context root_ = zv::Context::Background();
  std::function<void()> rootCancel_;
  zv::TaskOwner downloads_;
};

DownloadResult Service::DownloadFromPeers(const zv::Context& ctx, const std::string& clientAddress,
                                          const std::string& path, const std::string& target,
                                          clients::SendDownloadData sendData) {
  const std::string repoPath = common::sanitize::Path(path);
  std::string finalPath;
  if (target.empty()) {
    auto joined = common::sanitize::JoinUnder(d_.config->GetWatchFolder(), repoPath);
    if (!joined) return {nullptr, joined.error()};
    finalPath = *joined;
  } else {
    finalPath = common::sanitize::Path(target);
  }
  const std::string localPath = finalPath + ".downloading";
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(localPath).parent_path(), ec);
  d_.logger->Debugfc(ctx, "Received request to download to target %s", localPath);
  if (ec) return {nullptr, Errorf(zv::format::Sprintf("mkdir %s: %s", localPath, ec.message()))};

  auto reportState = std::make_shared<trafficwatcher::ReportPieceState>();
  clients::SendDownloadData wrapped = [this, ctx, send = std::move(sendData), reportState, repoPath, clientAddress](
                                          const Content& c, std::int64_t size, bool last) -> zv::Status {
    if (auto s = send(c, size, last); !s) return s;
    if (d_.trafficWatcher) {
      d_.trafficWatcher->ReportPieceProcessedTraffic(ctx, *reportState, repoPath, clientAddress, size,
                                                     static_cast<std::int64_t>(c->size()));
    }
    return zv::Ok();
  };

  if (auto state = d_.store->FileStateIfExist(ctx, repoPath); state && state->Status == storage::FileStatus::kComplete) {
    auto sent = SendCached(ctx, repoPath, *state, wrapped);
    return {nullptr, sent ? std::nullopt : std::optional<zv::Error>(sent.error())};
  }
  auto reg = d_.registrar->RegisterClientForFile(ctx, wrapped, clientAddress, repoPath, localPath);
  if (reg.Complete) {
    auto state = d_.store->FileStateIfExist(ctx, repoPath);
    if (!state) return {nullptr, Errorf("can't find state for " + repoPath)};
    auto sent = SendCached(ctx, repoPath, *state, wrapped);
    return {nullptr, sent ? std::nullopt : std::optional<zv::Error>(sent.error())};
  }
  if (reg.Sender) {
    // Its own context: one client leaving ends only its own delivery.
    auto [dctx, dcancel] = zv::WithCancel(DetachedWithMetadata(ctx));
    auto stopOnClose = root_.OnDone(dcancel);
    reg.Sender->SetDownloadCancel(dcancel);
    auto dl = std::make_shared<Download>();
    dl->path = repoPath;
    dl->localPath = localPath;
    dl->finalPath = finalPath;
    dl->sender = reg.Sender;
    auto self = shared_from_this();
    auto holder = std::make_shared<zv::ContextCallback>(std::move(stopOnClose));
    downloads_.Go([self, dctx = dctx, dcancel = dcancel, dl, holder] {
      auto err = self->AttemptLoop(dctx, *dl);
      dl->sender->NotifyResultToClients(dctx, err, dl->recorder);
      holder->Reset();
      dcancel();
    });
  }
  auto r = reg.Queue->Take(ctx);
  if (!r) {
    if (reg.Joined) reg.Joined->Leave(ctx, reg.ClientId);
    return {nullptr, ctx.Err().value_or(Errorf("context canceled"))};
  }
  d_.logger->Debugfc(ctx, "Received result for downloading %s: %v", repoPath,
                     r->Err ? r->Err->Text() : std::string("<nil>"));
  return {r->Recorder, r->Err};
}

std::optional<zv::Error> Service::AttemptLoop(const zv::Context& dctx, Download& dl) {
  const auto start = std::chrono::system_clock::now();
  const auto maxDelay = d_.config->GetMaximumErrorDelay();
  const auto firstDelay = maxDelay / 32;
  auto errorDelay = firstDelay;
  std::int64_t errorCount = 0;
  std::string checksum;
  // The last time the tracker answered or a piece arrived.
  auto lastProgress = Clock::now();
  for (;;) {
    const auto piecesBefore = dl.recorder->PieceInfos.size();
    auto outcome = Attempt(dctx, dl, checksum);
    checksum = outcome.checksum;
    if (!outcome.trackerAway || dl.recorder->PieceInfos.size() > piecesBefore) lastProgress = Clock::now();
    if (!outcome.result && outcome.trackerAway) {
      // The known sources have nothing more to give: fail once the tracker
      // has been away that long, else ask again after a pause.
      const auto away = std::chrono::nanoseconds(Clock::now() - lastProgress);
      if (away >= d_.config->GetTrackerOutageTimeout()) {
        auto err = Errorf(zv::format::Sprintf(
            "tracker %s is unreachable and no peer known to the download of %s has a piece it still needs (for %v): %v",
            d_.config->GetTrackerUrl(), dl.path, away, outcome.result.error().Text()));
        d_.logger->Errorfc(dctx, "Download aborted: %v", err.Text());
        return err;
      }
      if (dl.recorder->PieceInfos.size() == piecesBefore) dctx.WaitFor(firstDelay);
    }
    if (!outcome.result) {
      const auto& err = outcome.result.error();
      if (IsDownloadKind(err, DownloadErrorKind::kRecalculate)) {
        d_.logger->Debugfc(dctx, "Recalculating downloads (reason: %s)", err.Text());
        if (outcome.nothingAvailable) dctx.WaitFor(firstDelay);  // no busy loop while nobody offers the rest
        if (dctx.Done()) return dctx.Err();
        continue;
      }
      if (errorCount > d_.config->GetMaximumNumberOfCallRetries()) {
        d_.logger->Debugfc(dctx, "No more retries, sending error result. error: %+v", err.Verbose());
        return err;
      }
      d_.logger->Errorfc(dctx, "Error occurred while downloading file %s, a retry may happen. Error message: %v",
                         dl.path, err.Text());
      dctx.WaitFor(errorDelay);
      std::optional<zv::Error> fatal;
      const auto* kind = DownloadKindOf(err);
      if (kind && kind->kind == DownloadErrorKind::kCriticalTracker) {
        auto [rctx, rcancel] =
            zv::WithDeadline(DetachedWithMetadata(dctx), Clock::now() + d_.config->GetMaximumCallTimeout());
        auto reg = d_.tracker->RegisterOnTracker(rctx);
        rcancel();
        if (!reg) {
          d_.logger->Warningfc(dctx, "Error while trying to register to tracker %s again. Tracker might be down",
                               d_.config->GetTrackerUrl());
          fatal = reg.error();
        }
      } else if (kind && kind->kind == DownloadErrorKind::kCriticalPeer) {
        ++dl.peersBlacklist[kind->clientUrl];
      } else if (kind && kind->kind == DownloadErrorKind::kNonRecoverable) {
        fatal = err;
      }
      if (fatal) {
        d_.logger->Errorfc(dctx,
                           "Download aborted without retrying due to a non recoverable error; downloaded from: %s. Error: %+v",
                           buildSummary(toDownloadInfo(dl.recorder->PieceInfos)), fatal->Verbose());
        return fatal;
      }
      ++errorCount;
      errorDelay = std::min(errorDelay * 2, maxDelay);
      continue;
    }
    const auto finish = std::chrono::system_clock::now();
    common::stats::FileInfo fi{.Duration = finish - start, .Start = start, .Finish = finish};
    if (dl.recorder->ChecksumDuration > std::chrono::nanoseconds(0)) fi.Duration -= dl.recorder->ChecksumDuration;
    dl.recorder->File = fi;
    if (auto s = printSummary(dctx, *d_.logger, *dl.recorder, dl.path, dl.finalPath); !s) return s.error();
    return std::nullopt;
  }
}

AttemptOutcome Service::Attempt(const zv::Context& dctx, Download& dl, const std::string& prevChecksum) {
  AttemptOutcome out;
  out.checksum = prevChecksum;
  const auto width = static_cast<std::size_t>(std::max<std::int64_t>(
      1, d_.config->GetNumberOfDownloadFromPeerWorkers() * d_.config->GetMaximumPeersToServe()));
  // The attempt's own events are put before the splicer reads the queue:
  // room is kept for them beside what the sources may queue, whatever the
  // widths, so none is ever dropped.
  auto events = std::make_shared<proxy::EventQueue>(width + kOwnEvents);
  auto [tctx, tcancel] = zv::WithDeadline(dctx, Clock::now() + d_.config->GetMaximumCallTimeout());
  const auto t0 = Clock::now();
  auto info = d_.tracker->PeersInfo(tctx, TrackerRequest<trackerpb::GetPeersInfoRequest>(dl.path, prevChecksum));
  if (info) {
    dl.lastInfo = *info;
  } else if (dl.lastInfo && Unreachable(info.error())) {
    // The sources the tracker named before may still have what is missing.
    d_.logger->Warningfc(dctx, "Tracker %s is unreachable (%v); going on with the %d peers it named before",
                         d_.config->GetTrackerUrl(), info.error().Text(), dl.lastInfo->peers_size());
    out.trackerAway = true;
    info = *dl.lastInfo;
  } else {
    tcancel();
    out.result = std::unexpected(TrackerFailure(info.error()));
    return out;
  }
  out.checksum = info->checksum();
  const std::int64_t size = info->size();
  const std::int64_t totalPieces = PieceCount(size);
  std::vector<PeerInfo> peers(info->peers().begin(), info->peers().end());
  // An empty file has nothing to fetch: it completes once checked.
  const bool emptyFile = size == 0 && info->checksum() == EmptySha256();
  FullMap full;
  if (!emptyFile) {
    auto built = calculateBitfieldFullMap(tctx, *d_.store, dl.path, peers, dl.peersBlacklist,
                                          d_.config->GetSelfGrpcAddress(), d_.config->GetStreamShuffleWindowSize(),
                                          totalPieces);
    if (!built) {
      tcancel();
      out.result = std::unexpected(built.error());
      return out;
    }
    full = std::move(*built);
    if (full.accepted.empty()) {
      tcancel();
      out.result = std::unexpected(Errorf(zv::format::Sprintf("no peers to download from. Filename: %s", dl.path)));
      return out;
    }
  }
  d_.logger->Debugfc(tctx, "Tracker information calculated in %v. Found %d peers to download from",
                     std::chrono::nanoseconds(Clock::now() - t0), full.accepted.size());
  events->TryPut(MetaPropertiesEvent{info->checksum(), size, true, d_.config->GetTrackerUrl()});

  // Pieces already on disk reach the clients from the file.
  if (auto state = d_.store->FileStateIfExist(dctx, dl.path)) dl.sender->SetLocalPieces(dctx, state->Pieces, size);

  auto [dlctx, dlcancel] = zv::WithCancel(dctx);
  const auto counts = countPiecesToDownload(full.map, size);
  zv::TaskOwner tasks;
  MissingPieces missing;
  std::shared_ptr<proxy::EventQueue> proxied;
  if (counts.available > 0) {
    auto lists = findPiecesNumbersToDownload(full.map, full.accepted, missing);
    std::map<std::string, int> given;
    auto trigger = [&, dctx = dctx, dlctx = dlctx, dlcancel = dlcancel](const PeerInfo& peer, std::vector<std::int64_t> pieces,
                                                                        std::shared_ptr<proxy::EventQueue> q) {
      if (pieces.empty()) {
        // A skipped peer still ends with one final event.
        tasks.Go([q] { q->Put(zv::Context::Background(), FinishEvent{}); });
        return;
      }
      given[peer.client_url()] = static_cast<int>(pieces.size());
      tasks.Go([this, dctx, dlctx, dlcancel, peer, pieces = std::move(pieces), q, &missing, path = dl.path,
                totalPieces]() mutable {
        Source(dctx, dlctx, dlcancel, peer, std::move(pieces), *q, missing, path, totalPieces);
      });
    };
    auto refresh = [this, &dl, checksum = prevChecksum](const zv::Context& ctx) -> zv::Result<std::vector<PeerInfo>> {
      const auto r0 = Clock::now();
      auto got = d_.tracker->MorePeers(ctx, TrackerRequest<trackerpb::GetMorePeersRequest>(dl.path, checksum));
      if (!got) return std::unexpected(TrackerFailure(got.error()));
      std::vector<PeerInfo> kept;
      for (const auto& p : got->peers()) {
        if (!LeftOut(p, d_.config->GetSelfGrpcAddress(), dl.peersBlacklist)) kept.push_back(p);
      }
      d_.logger->Debugfc(ctx, "More peers request from tracker calculated in %v. Found %d peers to download from",
                         std::chrono::nanoseconds(Clock::now() - r0), kept.size());
      return kept;
    };
    proxied = d_.resultsProxy->DownloadRequestWithRefreshPeers(dctx, tasks, peers, counts.needed, refresh, trigger,
                                                               dlcancel, events);
    // Every listed peer ends with one final event, those left out too.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      trigger(peers[i], i < lists.size() ? lists[i] : std::vector<std::int64_t>{}, proxied);
    }
    std::string summary;
    for (const auto& [url, n] : given) summary += (summary.empty() ? "" : ", ") + zv::format::Sprintf("%s: %d", url, n);
    d_.logger->Infofc(tctx, "Starting to download %d pieces for filename %s to path %s from peers: %s", counts.available,
                      dl.path, dl.localPath, summary);
  } else {
    Event single = FinishEvent{false, true};
    if (emptyFile) {
      d_.logger->Infofc(dctx, "No pieces to download, usually that means no other peer has full file");
    } else if (totalPieces == 0) {
      single = ErrorEvent{RecoverableError(Errorf("file is not available in any other peers")), "", false};
    } else if (counts.needed > 0) {
      d_.logger->Infofc(dctx, "No pieces to download, and file is incomplete. Recalculating...");
      single = FinishEvent{true, false};
      out.nothingAvailable = true;
    } else {
      d_.logger->Infofc(dctx, "No pieces to download, usually that means no other peer has full file");
    }
    events->TryPut(std::move(single));
    events->TryPut(FinishBatchEvent{});
  }
  out.result = d_.splicer->AggregatePieces(dctx, dl.path, dl.localPath, size, dlcancel, dl.sender, *events, *dl.recorder);
  dlcancel();
  events->Close();
  if (proxied) proxied->Close();
  tasks.Join();
  tcancel();
  return out;
}

void Service::Source(const zv::Context& dctx, const zv::Context& dlctx, const std::function<void()>& dlcancel,
                     const PeerInfo& peer, std::vector<std::int64_t> pieces, proxy::EventQueue& out,
                     MissingPieces& missing, const std::string& path, std::int64_t totalPieces) {
  const auto taskStart = Clock::now();
  const auto& url = peer.client_url();
  const auto bg = zv::Context::Background();  // the queue is closed when the attempt ends
  auto conn = d_.connector(dctx, url);
  if (!conn) {
    out.Put(bg, ErrorEvent{PeerFailure(url, conn.error()), url, false});
    return;
  }
  const bool isTracker = peer.peer_type() == PeerInfo::TRACKER;
  const int n = static_cast<int>(std::max<std::int64_t>(
      1, isTracker ? d_.config->GetNumberOfDownloadFromTrackerWorkers() : d_.config->GetNumberOfDownloadFromPeerWorkers()));
  std::vector<std::int64_t> list = std::move(pieces);
  const auto& typeName = PeerInfo::Type_Name(peer.peer_type());
  Event final = FinishEvent{};
  for (;;) {
    const auto passStart = Clock::now();
    auto [mctx, mcancel] = zv::WithDeadline(dctx, passStart + d_.config->GetMaximumCallTimeout());
    auto meta = (*conn)->GetMetaInfo(mctx, path);
    mcancel();
    const auto metaDone = Clock::now();
    if (!meta) {
      final = ErrorEvent{PeerFailure(url, meta.error()), url, false};
      break;
    }
    const bool hasFull = static_cast<std::int64_t>(meta->pieces_size()) == totalPieces;
    if (!meta->checksum().empty()) out.Put(bg, MetaPropertiesEvent{meta->checksum(), 0, hasFull, url});
    std::map<std::int64_t, common::store::MetaPiece> metas;
    for (const auto& m : meta->pieces()) metas[m.pos()] = common::store::MetaPiece{m.checksum(), m.has_size() ? static_cast<std::int64_t>(m.size().value()) : kPieceSize};
    list = appendPossiblePiecesToDownload(peer, missing, std::move(list), metas);
    if (list.empty()) {
      final = FinishEvent{false, hasFull};
      break;
    }
    d_.logger->Debugfc(dctx,
                       "Peer %s [%s]: %d pieces out of %d available, trying to download %d pieces. Peer information "
                       "was calculated in %v (connect to peer: %v; meta info: %v)",
                       url, typeName, meta->pieces_size(), totalPieces, list.size(),
                       std::chrono::nanoseconds(Clock::now() - taskStart), std::chrono::nanoseconds(passStart - taskStart),
                       std::chrono::nanoseconds(metaDone - passStart));
    zv::platform::chan::Chan<std::int64_t> jobs(list.size());
    for (auto p : list) jobs.TryPut(p);
    jobs.Close();
    std::atomic<std::uint32_t> counter{0};
    std::vector<std::optional<Event>> results(static_cast<std::size_t>(n));
    std::vector<std::thread> workers;
    for (int k = 0; k < n; ++k) {
      workers.emplace_back([&, k] {
        results[static_cast<std::size_t>(k)] =
            Worker(dctx, dlctx, **conn, url, k, jobs, missing, metas, path, counter, out);
        if (results[static_cast<std::size_t>(k)]) dlcancel();
      });
    }
    for (auto& w : workers) w.join();
    d_.logger->Debugfc(dctx, "Peer %s [%s]: file %s finished downloading batch of %d pieces out of %d in %v", url, typeName,
                       path, counter.load(), totalPieces, std::chrono::nanoseconds(Clock::now() - metaDone));
    std::optional<Event> remembered;
    for (int k = 0; k < n; ++k) {
      if (results[static_cast<std::size_t>(k)]) remembered = results[static_cast<std::size_t>(k)];
    }
    if (remembered) {
      final = *remembered;
      break;
    }
    list.clear();
  }
  out.Put(bg, std::move(final));
}

std::optional<Event> Service::Worker(const zv::Context& dctx, const zv::Context& dlctx, PeerConnection& conn,
                                     const std::string& url, int k, zv::platform::chan::Chan<std::int64_t>& jobs,
                                     MissingPieces& missing,
                                     const std::map<std::int64_t, common::store::MetaPiece>& metas,
                                     const std::string& path, std::atomic<std::uint32_t>& counter,
                                     proxy::EventQueue& out) {
  bool first = true;
  while (auto job = jobs.TryTake()) {
    const auto piece = *job;
    if (!assignPieceToDownload(piece, missing)) continue;
    d_.logger->Debugfc(dctx, "Worker %s-#%d: picked job %d, left: %d, total: %d", url, k, piece, jobs.Size(),
                       jobs.Capacity());
    if (!first) {
      if (dctx.Done()) return ErrorEvent{Errorf("context was canceled"), url, true};
      if (dlctx.Done()) return CanceledEvent{"download context is done"};
    }
    first = false;
    auto meta = metas.find(piece);
    if (meta == metas.end()) {
      return ErrorEvent{CriticalPeerError(url, Errorf(zv::format::Sprintf(
                                                   "worker %s-#%d piece %d could not be found in the file metainfo", url, k, piece))),
                        url, false};
    }
    const auto t0 = std::chrono::system_clock::now();
    const auto s0 = Clock::now();
    auto [pctx, pcancel] = zv::WithDeadline(dctx, s0 + d_.config->GetMaximumCallTimeout());
    Clock::time_point s1 = s0;
    auto bytes = conn.GetPiece(pctx, path, static_cast<std::int32_t>(piece), &s1);
    pcancel();
    const auto s2 = Clock::now();
    if (!bytes) {
      if (common::grpcerror::IsResourceExhausted(&bytes.error())) {
        d_.logger->Warningfc(dctx, "Worker %s-#%d peer is exhausted (tried to download piece %d)", url, k, piece);
        return CanceledEvent{zv::format::Sprintf("%s peer is exhausted", url)};
      }
      return ErrorEvent{CriticalPeerError(url, bytes.error()), url, false};
    }
    const auto expected = meta->second.Size > 0 ? meta->second.Size : kPieceSize;
    if (static_cast<std::int64_t>((*bytes)->size()) != expected) {
      return ErrorEvent{CriticalPeerError(url, Errorf(zv::format::Sprintf("expected size (%d) is different than actual (%d)",
                                                                          expected, (*bytes)->size()))),
                        url, false};
    }
    const auto crc = common::byteutil::Crc32Bytes(common::byteutil::CalcCrc32(**bytes));
    if (crc != meta->second.Checksum) {
      return ErrorEvent{
          CriticalPeerError(url, Errorf(zv::format::Sprintf(
                                     "expected piece checksum (%s) is different for piece %d on filename %s than actual (%s)",
                                     LowerHex(meta->second.Checksum), piece, path, LowerHex(crc)))),
          url, false};
    }
    const auto t3 = std::chrono::system_clock::now();
    const auto s3 = Clock::now();
    PieceEvent ev{piece, std::move(*bytes), url,
                  common::stats::PieceInfo{.Duration = t3 - t0, .Start = t0, .Finish = t3, .PeerUrl = url}, crc};
    if (!out.Put(zv::Context::Background(), std::move(ev))) return std::nullopt;
    ++counter;
    using std::chrono::nanoseconds;
    d_.logger->Debugfc(dctx,
                       "Worker %s-#%d downloaded piece #%d in %v, requesting: %v, receiving: %v, verifying: %v, "
                       "finalizing: %v",
                       url, k, piece, nanoseconds(Clock::now() - s0), nanoseconds(s1 - s0), nanoseconds(s2 - s1),
                       nanoseconds(s3 - s2), nanoseconds(Clock::now() - s3));
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<DownloadService> NewDownloadService(DownloadDeps deps) {
  return std::make_shared<Service>(std::move(deps));
}

}  // namespace zv::p2p::client::peer::download
