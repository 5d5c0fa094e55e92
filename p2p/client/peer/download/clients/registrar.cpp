#include "p2p/client/peer/download/clients/registrar.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "p2p/client/storage/file/file.h"
#include "p2p/common/byteutil/byteutil.h"
#include "platform/digest/background_sha256.h"
#include "platform/core/path.h"
#include "platform/format/format.h"
#include "platform/fs/fs.h"

namespace zv::p2p::client::peer::download::clients {

namespace {

using commons::log::Logger;

// Pieces handed over but not yet hashed: the hand-over waits beyond that,
// which bounds the memory a slow digest can hold.
constexpr std::size_t kHashWindow = 16;

// Reads `len` bytes at `off`; short only at the end of the file.
zv::Result<std::string> ReadAt(const std::string& path, std::int64_t off, std::int64_t len) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(zv::SystemError("open", path, errno));
  std::string buf(static_cast<std::size_t>(len), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(off + static_cast<std::int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(zv::SystemError("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  return buf;
}

class Registrar;

struct DownloadingClient {
  SendDownloadData sendData;
  ResultQueue resultChan;
  std::string id;
};

class Sender final : public FilePiecesSender, public std::enable_shared_from_this<Sender> {
 public:
  Sender(std::shared_ptr<Registrar> registrar, std::shared_ptr<storage::BitfieldStorageService> store, std::shared_ptr<Logger> logger,
         std::string path, std::string localPath)
      : registrar_(registrar),
        store_(std::move(store)),
        logger_(std::move(logger)),
        depotrixPath_(std::move(path)),
        localFilePath_(std::move(localPath)),
        id_(zv::format::Sprintf("%s.%s->%s", "fps", depotrixPath_, localFilePath_)) {
    downloadingClients_.reserve(8);
  }

  zv::Status SavePieceToFile(const zv::Context&, const PieceEvent& piece, zv::platform::fs::DirectWriter& file) override {
    // Around the page cache: the file is read back little while it is
    // written, and fresh cache pages cost the writing thread more than the
    // device takes to store the bytes.
    if (const int err = file.WriteAt(*piece.Content, static_cast<off_t>(piece.PieceNumber * kPieceSize)); err != 0) {
      return std::unexpected(zv::SystemError("write", localFilePath_, err));
    }
    return zv::Ok();
  }

  zv::Status SendPieceToClients(const zv::Context& ctx, PieceEvent piece, std::int64_t fileSize) override {
    std::lock_guard<std::mutex> lock(addClientMutex_);
    fileSize_ = fileSize;
    logger_->Tracefc(ctx, "Pieces sender is assembling piece %d: %s", piece.PieceNumber, id_);
    if (piece.PieceNumber >= nextPieceToSend_) pieceHeap_.Push(std::move(piece));
    return PumpLocked(ctx);
  }

  zv::Status FinishSavingFile(const zv::Context& ctx, const std::string& name, const std::string& path,
                              const std::string& checksum, std::int64_t size) override;

  void NotifyResultToClients(const zv::Context& ctx, const std::optional<zv::Error>& err,
                             std::shared_ptr<common::stats::Recorder> recorder) override {
    std::lock_guard<std::mutex> lock(addClientMutex_);
    const std::string errText = err ? err->Text() : "<nil>";
    logger_->Debugfc(ctx, "Notifying all %d clients of error %v", downloadingClients_.size(), errText);
    for (const auto& c : downloadingClients_) {
      Result r{recorder, err};
      logger_->Debugfc(ctx, "Notifying client of result %v: %v", errText, c.id);
      c.resultChan->TryPut(std::move(r));  // capacity 1, and each client gets one result
    }
    downloadingClients_.clear();
    DeleteSelfWithError(ctx, std::nullopt);
  }

  void SetLocalPieces(const zv::Context&, std::map<std::int64_t, common::store::MetaPiece> pieces,
                      std::int64_t fileSize) override {
    std::lock_guard<std::mutex> lock(addClientMutex_);
    localPieces_ = std::move(pieces);
    if (fileSize > 0) fileSize_ = fileSize;
  }

  std::vector<std::int64_t> HandOverLocalPieces(const zv::Context& ctx) override {
    std::lock_guard<std::mutex> lock(addClientMutex_);
    (void)PumpLocked(ctx);
    std::vector<std::int64_t> bad;
    bad.swap(corrupt_);
    return bad;
  }

  std::optional<std::string> HandedOverChecksum(const zv::Context& ctx, std::int64_t size) override {
    {
      std::lock_guard<std::mutex> lock(addClientMutex_);
      if (hashBroken_ || hashedPieces_ != PieceCount(size) || hashedBytes_ != size) return std::nullopt;
    }
    // Every piece is in: no further hand-over feeds the digest.
    return hasher_.RawDigest(ctx);
  }

  void SetDownloadCancel(std::function<void()> cancel) override {
    std::lock_guard<std::mutex> lock(addClientMutex_);
    downloadCancel_ = std::move(cancel);
    if (deleted_ && downloadingClients_.empty() && downloadCancel_) downloadCancel_();
  }

  void Leave(const zv::Context& ctx, const std::string& clientId) override {
    std::lock_guard<std::mutex> lock(addClientMutex_);
    auto it = std::find_if(downloadingClients_.begin(), downloadingClients_.end(),
                           [&](const DownloadingClient& c) { return c.id == clientId; });
    if (it == downloadingClients_.end()) return;
    downloadingClients_.erase(it);
    logger_->Debugfc(ctx, "Deleting %d downloading clients: %v", 1, clientId);
    TakeOffLocked(ctx, 1);
  }

  // Registration on this sender; see the registrar.
  Registration Register(const zv::Context& ctx, SendDownloadData sendData, const std::string& clientAddress);

  const std::string& Id() const { return id_; }

 private:
  zv::Status PumpLocked(const zv::Context& ctx);
  void HandOverLocked(const zv::Context& ctx, std::int64_t number, const Content& content);
  bool TakeOffLocked(const zv::Context& ctx, int n);  // true when no client is left
  void DeleteSelfWithError(const zv::Context& ctx, const std::optional<zv::Error>& err);
  zv::Status CatchUpLocked(const zv::Context& ctx, const DownloadingClient& client);
  void SendToAllLocked(const zv::Context& ctx, std::int64_t number, const Content& content, bool finished);

  // Out of the registrar's map once it is out, so the cycle ends then.
  const std::shared_ptr<Registrar> registrar_;
  const std::shared_ptr<storage::BitfieldStorageService> store_;
  const std::shared_ptr<Logger> logger_;
  const std::string depotrixPath_;
  const std::string localFilePath_;
  const std::string id_;

  std::mutex addClientMutex_;
  std::vector<DownloadingClient> downloadingClients_;
  PiecesHeap pieceHeap_;
  std::int64_t nextPieceToSend_ = 0;
  std::int64_t fileSize_ = 0;
  int clientsSerialNumber_ = 0;
  bool firstClient_ = true;
  bool deleted_ = false;
  std::optional<zv::Error> err_;
  std::function<void()> downloadCancel_;
  std::map<std::int64_t, common::store::MetaPiece> localPieces_;
  std::vector<std::int64_t> corrupt_;
  std::optional<Content> heldLast_;  // checked in order, not yet handed to clients
  // The file's digest advances on its own thread while pieces go on being
  // written and sent; a piece it missed leaves the check to a re-read.
  zv::platform::digest::BackgroundSha256 hasher_{kHashWindow};
  bool hashBroken_ = false;
  std::int64_t hashedPieces_ = 0;
  std::int64_t hashedBytes_ = 0;
};

struct SenderMeta {
  std::shared_ptr<Sender> filePiecesSender;
  int downloadingClientsCounter = 0;
};

class Registrar final : public DownloadingClientsRegistrar, public std::enable_shared_from_this<Registrar> {
 public:
  Registrar(std::shared_ptr<storage::BitfieldStorageService> store, std::shared_ptr<Logger> logger)
      : bitfieldStorage_(std::move(store)), logger_(std::move(logger)) {}

  Registration RegisterClientForFile(const zv::Context& ctx, SendDownloadData sendData,
                                     const std::string& clientAddress, const std::string& path,
                                     const std::string& localPath) override {
    std::shared_ptr<Sender> sender;
    {
      std::lock_guard<std::mutex> lock(addToMapMutex_);
      auto it = pathToFilePiecesSenderMap_.find(path);
      if (it != pathToFilePiecesSenderMap_.end()) {
        ++it->second.downloadingClientsCounter;
        sender = it->second.filePiecesSender;
      } else {
        sender = std::make_shared<Sender>(shared_from_this(), bitfieldStorage_, logger_, path, localPath);
        pathToFilePiecesSenderMap_[path] = SenderMeta{sender, 1};
      }
    }
    logger_->Debugfc(ctx, "Registering a new downloading client %s on %s", clientAddress, sender->Id());
    return sender->Register(ctx, std::move(sendData), clientAddress);
  }

  // Takes `n` off the counter of `path`; true when the sender is now out.
  bool DeletePiecesSenderOrDecrementClients(const zv::Context& ctx, const std::string& path, const Sender* sender,
                                            int n) {
    std::lock_guard<std::mutex> lock(addToMapMutex_);
    auto it = pathToFilePiecesSenderMap_.find(path);
    if (it == pathToFilePiecesSenderMap_.end() || it->second.filePiecesSender.get() != sender) return true;
    it->second.downloadingClientsCounter -= n;
    const int left = it->second.downloadingClientsCounter;
    logger_->Infofc(ctx, "Decremented %d client/s from counter; current counter status: %d for %s", n, left,
                    sender->Id());
    if (left > 0) return false;
    pathToFilePiecesSenderMap_.erase(it);
    logger_->Warningfc(ctx, "Deleted %s", sender->Id());
    return true;
  }

  void Remove(const zv::Context& ctx, const std::string& path, const Sender* sender) {
    logger_->Infofc(ctx, "Deleting %s", sender->Id());
    std::lock_guard<std::mutex> lock(addToMapMutex_);
    auto it = pathToFilePiecesSenderMap_.find(path);
    if (it != pathToFilePiecesSenderMap_.end() && it->second.filePiecesSender.get() == sender) {
      pathToFilePiecesSenderMap_.erase(it);
    }
  }

  const std::shared_ptr<storage::BitfieldStorageService> bitfieldStorage_;
  const std::shared_ptr<Logger> logger_;

 private:
  std::mutex addToMapMutex_;
  std::map<std::string, SenderMeta> pathToFilePiecesSenderMap_;
};

Registration Sender::Register(const zv::Context& ctx, SendDownloadData sendData, const std::string& clientAddress) {
  std::lock_guard<std::mutex> lock(addClientMutex_);
  const bool first = firstClient_;
  firstClient_ = false;
  const int serial = clientsSerialNumber_++;
  Registration out;
  auto queue = std::make_shared<zv::platform::chan::Chan<Result>>(1);
  const auto state = store_->FileStateIfExist(ctx, depotrixPath_);
  if (state && state->Status == storage::FileStatus::kComplete) {
    if (!deleted_) TakeOffLocked(ctx, 1);
    out.Complete = true;
    return out;
  }
  out.Queue = queue;
  if (deleted_) {
    if (!err_) {
      logger_->Warningfc(ctx, "Client %s was mapped to a deleted %s", clientAddress, id_);
    }
    queue->TryPut(Result{nullptr, err_ ? *err_ : zv::Error("filePiecesSender already deleted")});
    return out;
  }
  DownloadingClient client{std::move(sendData), queue, zv::format::Sprintf("%s#%d@%s", clientAddress, serial, id_)};
  if (auto caught = CatchUpLocked(ctx, client); !caught) {
    logger_->Errorfc(ctx, "Client failed to catch up. %s: %v", client.id, caught.error().Text());
    TakeOffLocked(ctx, 1);
    queue->TryPut(Result{nullptr, caught.error()});
    return out;
  }
  out.ClientId = client.id;
  out.Joined = shared_from_this();
  if (first) out.Sender = shared_from_this();
  downloadingClients_.push_back(std::move(client));
  return out;
}

zv::Status Sender::CatchUpLocked(const zv::Context& ctx, const DownloadingClient& client) {
  if (nextPieceToSend_ == 0) return zv::Ok();
  const std::int64_t lastPiece = PieceCount(fileSize_) - 1;
  logger_->Infofc(ctx, "Client is catching up to where we are (piece %d/%d): %s", nextPieceToSend_ - 1, lastPiece,
                  client.id);
  return storage::file::StreamFileInPieces(
      ctx, localFilePath_, nextPieceToSend_, [&](const zv::Context&, std::string& piece, std::int64_t number) {
        auto content = std::make_shared<const std::string>(std::move(piece));
        return client.sendData(content, fileSize_, number == lastPiece);
      });
}

zv::Status Sender::PumpLocked(const zv::Context& ctx) {
  const std::int64_t count = PieceCount(fileSize_);
  while (!deleted_ || !downloadingClients_.empty()) {
    // Repeats of pieces handed over already never hold up the others.
    while (!pieceHeap_.Empty() && (pieceHeap_.Top().PieceNumber < nextPieceToSend_ ||
                                   (heldLast_ && pieceHeap_.Top().PieceNumber == nextPieceToSend_))) {
      pieceHeap_.Pop();
    }
    if (heldLast_ || (count > 0 && nextPieceToSend_ >= count)) break;
    Content content;
    if (!pieceHeap_.Empty() && pieceHeap_.Top().PieceNumber == nextPieceToSend_) {
      content = pieceHeap_.Pop().Content;
    } else if (auto it = localPieces_.find(nextPieceToSend_); it != localPieces_.end()) {
      const auto meta = it->second;
      localPieces_.erase(it);
      auto bytes = ReadAt(localFilePath_, nextPieceToSend_ * kPieceSize, meta.Size);
      if (!bytes || static_cast<std::int64_t>(bytes->size()) != meta.Size ||
          common::byteutil::Crc32Bytes(common::byteutil::CalcCrc32(*bytes)) != meta.Checksum) {
        // Bad on disk: missing again, for the next attempt to fetch.
        logger_->Warningfc(ctx, "Piece %d of %s on disk does not match its checksum; fetching it again",
                           nextPieceToSend_, depotrixPath_);
        (void)store_->ForgetPiece(ctx, depotrixPath_, nextPieceToSend_);
        corrupt_.push_back(nextPieceToSend_);
        break;
      }
      content = std::make_shared<const std::string>(std::move(*bytes));
    } else {
      break;
    }
    HandOverLocked(ctx, nextPieceToSend_, content);
    if (!heldLast_) ++nextPieceToSend_;
    if (downloadingClients_.empty()) {
      logger_->Debugfc(ctx, "All downloadingClients failed, attempting to delete sender and return error");
      return std::unexpected(zv::Error("all downloading clients failed sending pieces"));
    }
  }
  if (deleted_ && downloadingClients_.empty()) {
    return std::unexpected(zv::Error("all downloading clients failed sending pieces"));
  }
  return zv::Ok();
}

void Sender::HandOverLocked(const zv::Context& ctx, std::int64_t number, const Content& content) {
  if (!hasher_.Feed(ctx, content)) hashBroken_ = true;
  ++hashedPieces_;
  hashedBytes_ += static_cast<std::int64_t>(content->size());
  if ((number + 1) * kPieceSize >= fileSize_) {
    heldLast_ = content;  // only once the whole file has been checked
    return;
  }
  SendToAllLocked(ctx, number, content, false);
}

void Sender::SendToAllLocked(const zv::Context& ctx, std::int64_t number, const Content& content, bool finished) {
  std::vector<std::string> failed;
  std::vector<DownloadingClient> kept;
  kept.reserve(downloadingClients_.size());
  for (auto& c : downloadingClients_) {
    if (number % 10 == 0) logger_->Debugfc(ctx, "Sending piece %d to %s", number, c.id);
    if (auto sent = c.sendData(content, fileSize_, finished); !sent) {
      logger_->Warningfc(ctx, "Failed sending piece %d to %s with error: %v", number, c.id, sent.error().Text());
      c.resultChan->TryPut(Result{nullptr, sent.error()});
      failed.push_back(c.id);
      continue;
    }
    kept.push_back(std::move(c));
  }
  downloadingClients_ = std::move(kept);
  if (failed.empty()) return;
  std::string ids;
  for (const auto& id : failed) ids += (ids.empty() ? "" : " ") + id;
  logger_->Debugfc(ctx, "Deleting %d downloading clients: %v", failed.size(), "[" + ids + "]");
  TakeOffLocked(ctx, static_cast<int>(failed.size()));
}

bool Sender::TakeOffLocked(const zv::Context& ctx, int n) {
  if (!deleted_ && registrar_->DeletePiecesSenderOrDecrementClients(ctx, depotrixPath_, this, n)) deleted_ = true;
  if (deleted_ && downloadingClients_.empty() && downloadCancel_) downloadCancel_();
  return downloadingClients_.empty();
}

void Sender::DeleteSelfWithError(const zv::Context& ctx, const std::optional<zv::Error>& err) {
  if (deleted_) return;
  if (err) logger_->Warningfc(ctx, "Deleting pieces sender from registrar with error %v", err->Text());
  registrar_->Remove(ctx, depotrixPath_, this);
  deleted_ = true;
  err_ = err;
}

zv::Status Sender::FinishSavingFile(const zv::Context& ctx, const std::string& name, const std::string& path,
                                    const std::string& checksum, std::int64_t size) {
  std::lock_guard<std::mutex> lock(addClientMutex_);
  logger_->Infofc(ctx, "Renaming and set state to Finish for %s", path);
  static constexpr std::string_view kSuffix = ".downloading";
  std::string finalPath = path;
  if (finalPath.size() >= kSuffix.size() && finalPath.ends_with(kSuffix)) finalPath.resize(finalPath.size() - kSuffix.size());
  zv::Status result = zv::Ok();
  if (::rename(path.c_str(), finalPath.c_str()) != 0) {
    result = std::unexpected(zv::Error(zv::format::Sprintf("could not rename fileRef %s from %s to %s: %+v", name, path,
                                                           finalPath, zv::SystemError("rename", path, errno).Text())));
  } else if (auto synced = platform::fs::SyncDir(zv::path::Dir(finalPath)); !synced) {
    // Recorded complete only once the new name is on disk too: a crash
    // could still take the file back to its old name.
    store_->ErrorDownloading(ctx, name);
    result = std::unexpected(zv::Error(zv::format::Sprintf("could not sync the folder of fileRef %s renamed to %s: %+v",
                                                           name, finalPath, synced.error().Text())));
  } else if (auto done = store_->FinishDownloading(ctx, name, finalPath, checksum, size); !done) {
    store_->ErrorDownloading(ctx, name);
    result = std::unexpected(
        zv::Error(zv::format::Sprintf("could not save file state to file for %s: %v", name, done.error().Text())));
  }
  if (result) {
    // The file is whole and checked: now the clients get its end.
    if (heldLast_) {
      const Content last = *heldLast_;
      heldLast_.reset();
      SendToAllLocked(ctx, nextPieceToSend_, last, true);
      ++nextPieceToSend_;
    } else if (size == 0) {
      SendToAllLocked(ctx, 0, std::make_shared<const std::string>(), true);
    }
  }
  DeleteSelfWithError(ctx, result ? std::nullopt : std::optional<zv::Error>(result.error()));
  return result;
}

}  // namespace

std::shared_ptr<DownloadingClientsRegistrar> NewDownloadingClientsRegistrar(
    std::shared_ptr<storage::BitfieldStorageService> store, std::shared_ptr<commons::log::Logger> logger) {
  return std::make_shared<Registrar>(std::move(store), std::move(logger));
}

}  // namespace zv::p2p::client::peer::download::clients
