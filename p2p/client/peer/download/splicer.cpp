#include "p2p/client/peer/download/splicer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "p2p/client/storage/file/file.h"
#include "platform/context/tasks.h"
#include "platform/fs/direct_writer.h"
#include "platform/format/format.h"

namespace zv::p2p::client::peer::download {

namespace {

using commons::log::Logger;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kDrainInterval = milliseconds(50);
constexpr std::size_t kReportQueue = 1024;

zv::Status Fail(std::string text) { return std::unexpected(zv::Error(std::move(text))); }

struct FileMeta {
  std::string checksum;
  std::chrono::nanoseconds checksumDuration{0};
  std::int64_t size = 0;
  std::string filePath;
  zv::platform::fs::DirectWriter* fileRef = nullptr;
  std::string filename;
};

struct ReportJob {
  zv::Context ctx = zv::Context::Background();
  std::string checksum;
  std::string filename;
  std::int64_t piece = 0;
};

// Writes one piece at a time on a thread of its own, so that the splicer
// hands the previous piece to its clients while the next one is written:
// one after the other on one thread, writing and sending held the download
// to about half the speed of either. Joined by its destructor.
class PieceWriter {
 public:
  using Write = std::function<zv::Status(const PieceEvent&)>;
  explicit PieceWriter(Write write) : write_(std::move(write)), thread_([this] { Loop(); }) {}
  ~PieceWriter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // True from Start until Wait has returned the piece.
  bool Busy() const { return busy_; }
  // Starts writing `e`; only when not Busy().
  void Start(PieceEvent e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      piece_ = std::move(e);
      done_ = false;
      busy_ = true;
    }
    cv_.notify_all();
  }
  // The piece started last once it is written, with the write's result.
  std::pair<PieceEvent, zv::Status> Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    busy_ = false;
    return {std::move(*piece_), std::move(result_)};
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || (busy_ && !done_); });
      if (stop_) return;
      lock.unlock();
      auto result = write_(*piece_);
      lock.lock();
      result_ = std::move(result);
      done_ = true;
      cv_.notify_all();
    }
  }

  const Write write_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<PieceEvent> piece_;
  zv::Status result_ = zv::Ok();
  bool busy_ = false;  // changed by the splicer's thread only
  bool done_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

class Splicer final : public SplicerService {
 public:
  Splicer(std::shared_ptr<config::ClientConfig> config, std::shared_ptr<storage::BitfieldStorageService> store,
          ReportPieceFunc reportPiece, std::shared_ptr<Logger> logger)
      : config_(std::move(config)),
        bitfieldStorage_(std::move(store)),
        reportPiece_(std::move(reportPiece)),
        logger_(std::move(logger)) {
    auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
    reporterCtx_ = ctx;
    stopReporter_ = cancel;
    tasks_.Go([this] { ReportLoop(); });
  }
  ~Splicer() override { Close(); }

  void Close() override {
    stopReporter_();
    reports_.Close();
    tasks_.Join();
  }

  zv::Status AggregatePieces(const zv::Context& ctx, const std::string& filename, const std::string& filePath,
                             std::int64_t fileSize, std::function<void()> cancelFunc,
                             std::shared_ptr<clients::FilePiecesSender> sender, EventQueue& piecesInput,
                             common::stats::Recorder& recorder) override;

 private:
  struct Batch {
    FileMeta meta;
    std::set<std::string> peerInError;
    std::optional<zv::Error> lastSignificantError;
    std::function<void()> cancelFunc;
    std::shared_ptr<clients::FilePiecesSender> sender;
    zv::Context ctx = zv::Context::Background();
    PieceWriter* writer = nullptr;
  };

  void ReportLoop() {
    while (auto job = reports_.Take(reporterCtx_)) {
      auto [callCtx, cancel] = zv::WithDeadline(job->ctx, Clock::now() + config_->GetMaximumCallTimeout());
      auto done = reportPiece_(callCtx, job->checksum, job->filename, job->piece);
      cancel();
      if (!done) {
        const auto err = CriticalTrackerError(zv::Error(
            zv::format::Sprintf("Error while reporting state for fileRef %s and piece %d to tracker: %+v", job->filename,
                                job->piece, done.error().Verbose())));
        logger_->Errorfc(job->ctx, "Error reporting to tracker: %+v", err.Text());
      }
    }
  }

  void Drainer(const zv::Context& dctx, EventQueue& input, EventQueue& serial, common::stats::Recorder& recorder);
  bool DrainBuffer(const zv::Context& dctx, PiecesHeap& heap, EventQueue& serial, std::optional<Event> extra);

  std::pair<bool, std::optional<zv::Error>> ProcessEvent(Batch& b, Event& e);
  std::optional<zv::Error> UpdateMetaProperties(Batch& b, const MetaPropertiesEvent& e);
  std::optional<zv::Error> ProcessPiece(Batch& b, PieceEvent& e);
  std::optional<zv::Error> FinishWrittenPiece(Batch& b);
  std::optional<zv::Error> FinishPiece(Batch& b, PieceEvent& e, const zv::Status& written);
  void ExtractSignificantError(Batch& b, const Event& e, const zv::Error& err);
  zv::Status LastPeerFinished(Batch& b, const zv::Error& err);
  zv::Result<std::pair<std::string, std::int64_t>> VerifyChecksum(Batch& b);

  const std::shared_ptr<config::ClientConfig> config_;
  const std::shared_ptr<storage::BitfieldStorageService> bitfieldStorage_;
  const ReportPieceFunc reportPiece_;
  const std::shared_ptr<Logger> logger_;
  zv::platform::chan::Chan<ReportJob> reports_{kReportQueue};
  zv::Context reporterCtx_ = zv::Context::Background();
  std::function<void()> stopReporter_;
  zv::TaskOwner tasks_;
};

zv::Status Splicer::AggregatePieces(const zv::Context& ctx, const std::string& filename, const std::string& filePath,
                                    std::int64_t fileSize, std::function<void()> cancelFunc,
                                    std::shared_ptr<clients::FilePiecesSender> sender, EventQueue& piecesInput,
                                    common::stats::Recorder& recorder) {
  // Never truncated: pieces of an interrupted download stay in place.
  auto file = zv::platform::fs::DirectWriter::Open(filePath, O_CREAT, 0644, static_cast<std::size_t>(kPieceSize));
  if (!file) return std::unexpected(file.error());
  Batch b;
  b.meta = FileMeta{.checksum = "", .checksumDuration = {}, .size = fileSize, .filePath = filePath,
                    .fileRef = file->get(), .filename = filename};
  b.cancelFunc = std::move(cancelFunc);
  b.sender = std::move(sender);
  b.ctx = ctx;
  logger_->Debugfc(ctx, "Aggregating pieces for %+v",
                   zv::format::Sprintf("{checksum: size:%d filePath:%s filename:%s}", fileSize, filePath, filename));

  const auto width = static_cast<std::size_t>(
      std::max<std::int64_t>(1, config_->GetNumberOfDownloadFromPeerWorkers() * config_->GetMaximumPeersToServe()));
  EventQueue serial(width);
  auto [dctx, stopDrainer] = zv::WithCancel(ctx);
  std::thread drainer([&, dctx = dctx] { Drainer(dctx, piecesInput, serial, recorder); });

  PieceWriter writer([&](const PieceEvent& e) { return b.sender->SavePieceToFile(b.ctx, e, **file); });
  b.writer = &writer;
  zv::Status result = zv::Ok();
  for (;;) {
    std::optional<Event> ev;
    if (writer.Busy()) ev = serial.TryTake();
    // A piece being written is handed over before the splicer waits for
    // more, and before any other event: those see every piece so far.
    if (!ev || !std::holds_alternative<PieceEvent>(*ev)) {
      if (auto err = FinishWrittenPiece(b)) ExtractSignificantError(b, PieceEvent{}, *err);
    }
    if (!ev) ev = serial.Take(ctx);
    if (!ev) {
      result = Fail(zv::format::Sprintf("context is done before finished downloading file %s", filePath));
      break;
    }
    auto [finished, err] = ProcessEvent(b, *ev);
    if (err) ExtractSignificantError(b, *ev, *err);
    if (finished) {
      result = LastPeerFinished(b, b.lastSignificantError.value_or(RecalculateError("finished batch")));
      break;
    }
  }
  if (writer.Busy()) (void)writer.Wait();  // the context ended: nothing more is handed over
  stopDrainer();
  drainer.join();
  if (result) recorder.ChecksumDuration = b.meta.checksumDuration;
  if (const int err = (*file)->Close(); err != 0 && result) {
    result = std::unexpected(zv::SystemError("close", filePath, err));
  }
  return result;
}

void Splicer::Drainer(const zv::Context& dctx, EventQueue& input, EventQueue& serial,
                      common::stats::Recorder& recorder) {
  PiecesHeap heap;
  auto tick = Clock::now() + kDrainInterval;
  while (!dctx.Done()) {
    if (auto ev = input.TakeUntil(dctx, tick)) {
      if (auto* piece = std::get_if<PieceEvent>(&*ev)) {
        recorder.PieceInfos.push_back(piece->PieceInfo);
        heap.Push(std::move(*piece));
      } else if (!DrainBuffer(dctx, heap, serial, std::move(ev))) {
        return;
      }
    } else if (Clock::now() < tick) {
      dctx.WaitUntil(tick);  // the queue was closed: only ticks are left
    }
    if (Clock::now() >= tick) {
      if (!DrainBuffer(dctx, heap, serial, std::nullopt)) return;
      tick = Clock::now() + kDrainInterval;
    }
  }
}

bool Splicer::DrainBuffer(const zv::Context& dctx, PiecesHeap& heap, EventQueue& serial, std::optional<Event> extra) {
  while (!heap.Empty()) {
    if (!serial.Put(dctx, heap.Pop())) {
      logger_->Debugfc(dctx, "Drainer is canceled, heap size %d", heap.Len());
      return false;
    }
  }
  if (extra && !serial.Put(dctx, std::move(*extra))) {
    logger_->Debugfc(dctx, "Drainer is canceled, additional event dropped");
    return false;
  }
  return true;
}

std::pair<bool, std::optional<zv::Error>> Splicer::ProcessEvent(Batch& b, Event& e) {
  if (auto* err = std::get_if<ErrorEvent>(&e)) {
    if (!err->AllowFollowingEvents && !err->OriginUrl.empty()) b.peerInError.insert(err->OriginUrl);
    b.cancelFunc();
    return {false, err->Err};
  }
  if (auto* meta = std::get_if<MetaPropertiesEvent>(&e)) return {false, UpdateMetaProperties(b, *meta)};
  if (auto* piece = std::get_if<PieceEvent>(&e)) return {false, ProcessPiece(b, *piece)};
  if (auto* fin = std::get_if<FinishEvent>(&e)) {
    if (!fin->RecalculateDownloads) return {false, std::nullopt};
    b.cancelFunc();
    return {false, RecalculateError("finished with missing pieces")};
  }
  if (std::holds_alternative<FinishBatchEvent>(e)) {
    b.cancelFunc();
    return {true, RecalculateError("finished batch")};
  }
  const auto& canceled = std::get<CanceledEvent>(e);
  return {false, RecalculateError(zv::format::Sprintf("canceled. reason: %s", canceled.Reason))};
}

void Splicer::ExtractSignificantError(Batch& b, const Event& e, const zv::Error& err) {
  const bool recalculate = IsDownloadKind(err, DownloadErrorKind::kRecalculate);
  if (!recalculate) logger_->Warningfc(b.ctx, "Got error while processing event %T: %v", EventKindName(e), err.Text());
  if (!b.lastSignificantError || IsDownloadKind(*b.lastSignificantError, DownloadErrorKind::kRecalculate) ||
      IsDownloadKind(err, DownloadErrorKind::kNonRecoverable)) {
    b.lastSignificantError = err;
  }
}

std::optional<zv::Error> Splicer::UpdateMetaProperties(Batch& b, const MetaPropertiesEvent& e) {
  if (!config_->GetSkipChecksumVerification()) {
    std::string text;
    if (!b.meta.checksum.empty() && !e.Checksum.empty() && b.meta.checksum != e.Checksum) {
      text = e.HasFullFile ? zv::format::Sprintf("peer file %s reported checksum %s and tracker reported checksum %s",
                                                 b.meta.filename, LowerHex(e.Checksum), LowerHex(b.meta.checksum))
                           : zv::format::Sprintf(
                                 "peer has partial file %s, although checksum %s was reported, this may lead to a file "
                                 "corruption. Tracker reported checksum is %s",
                                 b.meta.filename, LowerHex(e.Checksum), LowerHex(b.meta.checksum));
    } else if (e.Size != 0 && b.meta.size != 0 && e.Size != b.meta.size) {
      text = zv::format::Sprintf("peer file %s reported size %d and tracker reported size %d", b.meta.filename, e.Size,
                                 b.meta.size);
    }
    if (!text.empty()) {
      b.peerInError.insert(e.OriginUrl);
      b.cancelFunc();
      return CriticalPeerError(e.OriginUrl, zv::Error(text));
    }
  }
  b.meta.checksum = e.Checksum;
  if (e.Size > 0) {
    if (e.Size != b.meta.size) logger_->Warningfc(b.ctx, "Updating meta file size to %d: %+v", e.Size, b.meta.filename);
    b.meta.size = e.Size;
  }
  return std::nullopt;
}

std::optional<zv::Error> Splicer::ProcessPiece(Batch& b, PieceEvent& e) {
  if (b.peerInError.count(e.OriginUrl) != 0) {
    logger_->Debugfc(b.ctx, "Rejected processing of piece download event from a peer in an error state (%s)",
                     e.OriginUrl);
    return std::nullopt;
  }
  // The next piece is written while this one's predecessor goes to the
  // clients.
  std::optional<PieceEvent> previous;
  zv::Status written = zv::Ok();
  if (b.writer->Busy()) std::tie(previous, written) = b.writer->Wait();
  b.writer->Start(std::move(e));
  if (!previous) return std::nullopt;
  return FinishPiece(b, *previous, written);
}

std::optional<zv::Error> Splicer::FinishWrittenPiece(Batch& b) {
  if (!b.writer->Busy()) return std::nullopt;
  auto [piece, written] = b.writer->Wait();
  return FinishPiece(b, piece, written);
}

// A piece is recorded once written and only then handed over: a client that
// joins later reads the pieces before it from the file.
std::optional<zv::Error> Splicer::FinishPiece(Batch& b, PieceEvent& e, const zv::Status& written) {
  if (!written) {
    return zv::Error(zv::format::Sprintf("Error while writing file %s to %s: %+v", b.meta.filename, b.meta.filePath,
                                         written.error().Verbose()));
  }
  const auto t1 = Clock::now();
  if (auto s = bitfieldStorage_->SavePieceAvailable(b.ctx, b.meta.filename, b.meta.filePath, b.meta.size,
                                                    e.PieceNumber, *e.Content, e.Crc);
      !s) {
    return zv::Error(zv::format::Sprintf("Error while saving state for fileRef %s and piece %d: %+v", b.meta.filename,
                                         e.PieceNumber, s.error().Verbose()));
  }
  const auto t2 = Clock::now();
  logger_->Tracefc(b.ctx, "Saved piece %d to file %s and cache", e.PieceNumber, b.meta.filename);
  if (!reports_.TryPut(ReportJob{b.ctx, b.meta.checksum, b.meta.filename, e.PieceNumber})) {
    logger_->Warningfc(b.ctx, "Tracker reports are behind; piece %d of %s is not reported", e.PieceNumber,
                       b.meta.filename);
  }
  const auto number = e.PieceNumber;
  const auto origin = e.OriginUrl;
  if (auto s = b.sender->SendPieceToClients(b.ctx, std::move(e), b.meta.size); !s) {
    return NonRecoverableError(s.error());
  }
  const auto t3 = Clock::now();
  logger_->Debugfc(b.ctx, "Finalizing %s piece #%d from %s; save piece %v; send data: %v", b.meta.filePath, number,
                   origin, std::chrono::nanoseconds(t2 - t1), std::chrono::nanoseconds(t3 - t2));
  return std::nullopt;
}

zv::Status Splicer::LastPeerFinished(Batch& b, const zv::Error& err) {
  if (!IsDownloadKind(err, DownloadErrorKind::kRecalculate)) {
    logger_->Debugfc(b.ctx, "Finished aggregating all pieces with error. err: %v", err.Text());
    return std::unexpected(err);
  }
  // Pieces on disk from before are handed over first; bad ones are missing again.
  (void)b.sender->HandOverLocalPieces(b.ctx);
  const auto state = bitfieldStorage_->FileStateIfExist(b.ctx, b.meta.filename);
  const auto have = state ? static_cast<std::int64_t>(state->Pieces.size()) : 0;
  if (have < PieceCount(b.meta.size)) {
    logger_->Debugfc(b.ctx, "Finished aggregating all pieces with recalculate request (reason: %s)", err.Text());
    return std::unexpected(err);
  }
  auto verified = VerifyChecksum(b);
  if (!verified) {
    // The same bad pieces would fail every later download: start afresh.
    (void)bitfieldStorage_->RemoveFileState(b.ctx, b.meta.filename);
    ::unlink(b.meta.filePath.c_str());
    return std::unexpected(verified.error());
  }
  if (auto f = b.sender->FinishSavingFile(b.ctx, b.meta.filename, b.meta.filePath, verified->first, verified->second);
      !f) {
    b.cancelFunc();
    return f;
  }
  logger_->Debugfc(b.ctx, "Finished aggregating all pieces successfully");
  return zv::Ok();
}

zv::Result<std::pair<std::string, std::int64_t>> Splicer::VerifyChecksum(Batch& b) {
  const auto start = Clock::now();
  struct Timer {
    FileMeta& m;
    Clock::time_point t;
    ~Timer() { m.checksumDuration = Clock::now() - t; }
  } timer{b.meta, start};
  // The file is recorded complete only once it is on disk: a failed sync
  // fails the download rather than leave a cached file that may not be.
  if (::fsync(b.meta.fileRef->Fd()) != 0) {
    const int err = errno;
    logger_->Warningfc(b.ctx, "Downloaded file sync failed. Error %s", zv::ErrnoText(err));
    return std::unexpected(zv::SystemError("sync", b.meta.filePath, err));
  }
  const auto synced = Clock::now();
  const std::int64_t want = b.meta.size;
  if (config_->GetSkipChecksumVerification()) {
    struct stat st {};
    if (::fstat(b.meta.fileRef->Fd(), &st) != 0) return std::unexpected(zv::SystemError("stat", b.meta.filePath, errno));
    if (st.st_size == want) return std::make_pair(std::string(), want);
    return std::unexpected(NonRecoverableError(zv::Error(zv::format::Sprintf(
        "downloaded file %s with size %v, doesn't have the same size as the tracker file with size %v", b.meta.filename,
        static_cast<std::int64_t>(st.st_size), want))));
  }
  // Every byte passed the in-order hand-over once: no second read.
  std::string sum;
  std::int64_t size = 0;
  if (auto handed = b.sender->HandedOverChecksum(b.ctx, want)) {
    logger_->Debugfc(b.ctx, "Downloaded file synced in %v; its digest was ready %v later",
                     std::chrono::nanoseconds(synced - start), std::chrono::nanoseconds(Clock::now() - synced));
    struct stat st {};
    if (::fstat(b.meta.fileRef->Fd(), &st) != 0) return std::unexpected(zv::SystemError("stat", b.meta.filePath, errno));
    sum = *handed;
    size = st.st_size;
  } else {
    auto c = storage::file::CalcChecksums(b.ctx, b.meta.filePath);
    if (!c) return std::unexpected(c.error());
    sum = c->Sha256;
    size = c->Size;
  }
  // Without an announced checksum the size must still match.
  if (size == want && (b.meta.checksum.empty() || sum == b.meta.checksum)) return std::make_pair(sum, size);
  return std::unexpected(NonRecoverableError(zv::Error(zv::format::Sprintf(
      "downloaded file %s with size %v and checksum %s, doesn't have the same properties as the tracker file with size "
      "%v and checksum %s",
      b.meta.filename, size, LowerHex(sum), want, LowerHex(b.meta.checksum)))));
}

}  // namespace

std::string EventKindName(const Event& e) {
  static constexpr const char* kNames[] = {"*download.PieceEvent",  "*download.MetaPropertiesEvent",
                                           "*download.ErrorEvent",  "*download.FinishEvent",
                                           "*download.CanceledEvent", "*download.FinishBatchEvent"};
  return kNames[e.index()];
}

std::shared_ptr<SplicerService> NewSplicerService(std::shared_ptr<config::ClientConfig> config,
                                                  std::shared_ptr<storage::BitfieldStorageService> store,
                                                  ReportPieceFunc reportPiece,
                                                  std::shared_ptr<commons::log::Logger> logger) {
  return std::make_shared<Splicer>(std::move(config), std::move(store), std::move(reportPiece), std::move(logger));
}

}  // namespace zv::p2p::client::peer::download
