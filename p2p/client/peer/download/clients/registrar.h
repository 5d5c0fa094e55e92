// The registrar makes the clients of one repository file share one
// download. Its pieces sender is the file's single point of hand-over: it
// writes pieces into the target file, passes them to every client strictly
// in piece order (reading pieces that were on disk before the download
// resumed back from the file), brings late clients up to date from the file,
// drops clients whose delivery fails or who leave, and tells every client the
// outcome. The last piece reaches the clients only once the whole file has
// been checked and stored under its final name. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "p2p/client/peer/download/events/events.h"
#include "p2p/client/storage/bitfield_storage.h"
#include "p2p/common/stats/stats.h"
#include "platform/chan/chan.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/fs/direct_writer.h"

namespace zv::p2p::client::peer::download::clients {

// A client's sink: the bytes of one piece, the file's size, the last-piece
// flag. It must fail, not wait without end, once its client has gone.
using SendDownloadData = std::function<zv::Status(const Content& content, std::int64_t fileSize, bool finished)>;

struct Result {
  std::shared_ptr<common::stats::Recorder> Recorder;
  std::optional<zv::Error> Err;
};
using ResultQueue = std::shared_ptr<zv::platform::chan::Chan<Result>>;

class FilePiecesSender {
 public:
  virtual ~FilePiecesSender() = default;
  // Writes the piece at its offset of the target file open in `file`.
  virtual zv::Status SavePieceToFile(const zv::Context& ctx, const PieceEvent& piece,
                                     zv::platform::fs::DirectWriter& file) = 0;
  // Hands pieces to the clients in order; fails only when no client is left.
  virtual zv::Status SendPieceToClients(const zv::Context& ctx, PieceEvent piece, std::int64_t fileSize) = 0;
  // Final name and completed state; on success the withheld last piece
  // goes to the clients.
  virtual zv::Status FinishSavingFile(const zv::Context& ctx, const std::string& name, const std::string& path,
                                      const std::string& checksum, std::int64_t size) = 0;
  // Ends every waiting client with the outcome; takes the sender out.
  virtual void NotifyResultToClients(const zv::Context& ctx, const std::optional<zv::Error>& err,
                                     std::shared_ptr<common::stats::Recorder> recorder) = 0;

  // The pieces on disk from before this attempt (piece number to recorded
  // CRC-32 and length), handed over from the file when next in order.
  virtual void SetLocalPieces(const zv::Context& ctx, std::map<std::int64_t, common::store::MetaPiece> pieces,
                              std::int64_t fileSize) = 0;
  // Hands over whatever is next in order and on disk. Returns the pieces
  // whose bytes on disk did not match their CRC-32 (now forgotten by the
  // state store, so that they are fetched again).
  virtual std::vector<std::int64_t> HandOverLocalPieces(const zv::Context& ctx) = 0;
  // The SHA-256 (raw) of the file as handed over, once every piece of a
  // file of `size` bytes has passed in order; none before, when `ctx` ends
  // while the digest catches up, or when a piece missed the digest.
  virtual std::optional<std::string> HandedOverChecksum(const zv::Context& ctx, std::int64_t size) = 0;
  // Called once the last client has gone: stops the download.
  virtual void SetDownloadCancel(std::function<void()> cancel) = 0;
  // A client whose request ended leaves; the last one to leave stops the
  // download. Nothing when the client is no longer listed.
  virtual void Leave(const zv::Context& ctx, const std::string& clientId) = 0;
};

struct Registration {
  bool Complete = false;
  std::shared_ptr<FilePiecesSender> Sender;  // the first client of a download only
  ResultQueue Queue;                          // none when complete
  std::shared_ptr<FilePiecesSender> Joined;   // the sender this client was added to
  std::string ClientId;
};

class DownloadingClientsRegistrar {
 public:
  virtual ~DownloadingClientsRegistrar() = default;
  virtual Registration RegisterClientForFile(const zv::Context& ctx, SendDownloadData sendData,
                                             const std::string& clientAddress, const std::string& path,
                                             const std::string& localPath) = 0;
};

std::shared_ptr<DownloadingClientsRegistrar> NewDownloadingClientsRegistrar(
    std::shared_ptr<storage::BitfieldStorageService> store, std::shared_ptr<commons::log::Logger> logger);

}  // namespace zv::p2p::client::peer::download::clients
