// The file state store: the FileState of every file the peer holds whole or
// in part, kept in the bounded cache and mirrored into the state file, one
// line per file, from which it is rebuilt at start. The state file is
// replaced atomically behind the changes by one writer, which coalesces the
// changes made while a write is in flight into one write of the newest set
// of entries. A piece save does not wait for the file (a download makes one
// per piece): piece saves are written at most once per `kPieceStateSpacing`,
// and at the latest by the next change that waits or by the stop. Every
// other change returns once a write that covers it has finished, with that
// write's outcome.
//
// The state file never claims a piece that is not on disk: the files that
// got pieces since the last write are synced before the write that names
// those pieces, so a restart resumes from pieces that are there.
//
// Safe for concurrent use; whatever an operation returns is a copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/client/global/config/config.h"
#include "p2p/client/storage/lru_size_cache.h"
#include "p2p/client/storage/state.h"
#include "p2p/client/storage/state_writer.h"
#include "p2p/common/config/config.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/fs/fs.h"

namespace zv::p2p::client::storage {

// The longest a saved piece waits before the state file names it.
inline constexpr std::chrono::milliseconds kPieceStateSpacing{250};

class BitfieldStorageService {
 public:
  virtual ~BitfieldStorageService() = default;
  // The names and the paths of all entries, in the same order.
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> KnownFiles(const zv::Context& ctx) = 0;
  virtual std::optional<FileState> FileStateIfExist(const zv::Context& ctx, const std::string& name) = 0;
  // The same entry, shared instead of copied: it is never changed in place
  // (an update stores a new one). Null without an entry.
  virtual std::shared_ptr<const FileState> SharedFileState(const zv::Context& ctx, const std::string& name) = 0;
  // The entry when it has pieces; otherwise RecalculateFileState.
  virtual zv::Result<FileState> GetFileState(const zv::Context& ctx, const std::string& name,
                                             const std::string& path) = 0;
  // Reads the file (a ".downloading" path is not read: status downloading),
  // stores the new entry and writes the state file.
  virtual zv::Result<FileState> RecalculateFileState(const zv::Context& ctx, const std::string& name,
                                                     const std::string& path) = 0;
  // Records one piece of a download; the entry is created downloading. The
  // state file follows without this call waiting for it; an error is that
  // of the last finished write (one that covered earlier changes), and
  // FinishDownloading reports the write that covers all pieces. `crc`, when
  // not empty, is the CRC-32 of `content` as the caller already checked it
  // (4 bytes, least significant first), so it is not computed again.
  virtual zv::Status SavePieceAvailable(const zv::Context& ctx, const std::string& name, const std::string& path,
                                        std::int64_t full_size, std::int64_t piece, const std::string& content,
                                        const std::string& crc = {}) = 0;
  // Forgets one piece of a download (its bytes on disk were found bad), so
  // that the next attempt fetches it again; nothing without entry.
  virtual zv::Status ForgetPiece(const zv::Context& ctx, const std::string& name, std::int64_t piece) = 0;
  // Marks a download complete under its final path; nothing without entry.
  virtual zv::Status FinishDownloading(const zv::Context& ctx, const std::string& name, const std::string& new_path,
                                       const std::string& checksum, std::int64_t size) = 0;
  // Marks the entry failed; the state file gets it with its next write.
  virtual void ErrorDownloading(const zv::Context& ctx, const std::string& name) = 0;
  // Forgets the entry and deletes its file.
  virtual zv::Status RemoveFileState(const zv::Context& ctx, const std::string& name) = 0;
  // The first entry whose path is exactly `path`, with its name.
  virtual std::optional<std::pair<std::string, FileState>> FileStateIfExistByFilePath(const zv::Context& ctx,
                                                                                      const std::string& path) = 0;
};

// One state-file line (without "\n"): name, status, checksum, size, path,
// bitfield and piece table, separated by "|".
std::string FormatStateLine(const std::string& name, const FileState& state);

// A line read back: an entry, or a line to skip (fewer than seven fields,
// or a size that is no number). A bad status, checksum, bitfield or piece
// table is an error.
struct StateLine {
  enum class Kind { kEntry, kTooFewFields, kBadSize } kind = Kind::kEntry;
  std::string name;
  FileState state;
};
zv::Result<StateLine> ParseStateLine(std::string_view line);

class BitfieldStorage final : public BitfieldStorageService {
 public:
  // Reads the state file (created empty when missing). Errors: a bad
  // bitfield, status, checksum or piece table in a line, or a read error;
  // the caller ends the start with "Could not refresh state from state
  // file. %+v". Starts the pruning task, which prunes once at once.
  //
  // `sync_data` makes the bytes written to a downloaded file durable (by
  // default platform::fs::SyncFileData); a file that is no longer at its
  // path counts as synced (who renames or removes it syncs or forgets it).
  using SyncDataFunc = std::function<zv::Status(const std::string& path)>;
  static zv::Result<std::shared_ptr<BitfieldStorage>> New(const zv::Context& ctx,
                                                          std::shared_ptr<config::ClientConfig> cfg,
                                                          common::config::LoggerBearer& loggers,
                                                          SyncDataFunc sync_data = nullptr);
  // Stops and joins the pruning task.
  ~BitfieldStorage() override;

  std::pair<std::vector<std::string>, std::vector<std::string>> KnownFiles(const zv::Context& ctx) override;
  std::optional<FileState> FileStateIfExist(const zv::Context& ctx, const std::string& name) override;
  std::shared_ptr<const FileState> SharedFileState(const zv::Context& ctx, const std::string& name) override;
  zv::Result<FileState> GetFileState(const zv::Context& ctx, const std::string& name,
                                     const std::string& path) override;
  zv::Result<FileState> RecalculateFileState(const zv::Context& ctx, const std::string& name,
                                             const std::string& path) override;
  zv::Status SavePieceAvailable(const zv::Context& ctx, const std::string& name, const std::string& path,
                                std::int64_t full_size, std::int64_t piece, const std::string& content,
                                const std::string& crc = {}) override;
  zv::Status ForgetPiece(const zv::Context& ctx, const std::string& name, std::int64_t piece) override;
  zv::Status FinishDownloading(const zv::Context& ctx, const std::string& name, const std::string& new_path,
                               const std::string& checksum, std::int64_t size) override;
  void ErrorDownloading(const zv::Context& ctx, const std::string& name) override;
  zv::Status RemoveFileState(const zv::Context& ctx, const std::string& name) override;
  std::optional<std::pair<std::string, FileState>> FileStateIfExistByFilePath(const zv::Context& ctx,
                                                                              const std::string& path) override;

  // Waits until every pruning asked for so far has run (for tests).
  void WaitForPruning();

 private:
  BitfieldStorage(std::shared_ptr<config::ClientConfig> cfg, std::shared_ptr<commons::log::Logger> logger,
                  SyncDataFunc sync_data);
  // Syncs the files that got pieces since the last call; on a failure they
  // stay to be synced by the next one. On the writer's thread only.
  zv::Status SyncPieceData();
  zv::Status ReadStateFromFile(const zv::Context& ctx);
  // The entry that a recalculation of `name` at `path` would compute, when
  // the file is the one a download completed and has not changed since.
  std::optional<FileState> CompletedUnchanged(const std::string& name, const std::string& path);
  zv::Status AppendLineToCache(const std::string& line, int number);
  // Writes `snapshot`; on the writer's thread only.
  zv::Status SaveStateToFile(const Snapshot& snapshot);
  void RequestPruning();
  void PruneLoop();

  const std::shared_ptr<config::ClientConfig> cfg_;
  const std::shared_ptr<commons::log::Logger> logger_;
  std::unique_ptr<LruSizeCache> state_;
  std::shared_mutex lock_;  // over every operation; taken before the cache's locks
  // Files completed by a download, by name, as they were when completed:
  // their sums were checked on the bytes that went into them, so the first
  // recalculation that finds such a file unchanged reuses those sums
  // instead of reading the whole file again. Bounded; GUARDED_BY(lock_).
  std::map<std::string, platform::fs::FileStamp> completed_;
  const SyncDataFunc sync_data_;
  std::mutex unsynced_mu_;
  std::set<std::string> unsynced_;  // GUARDED_BY(unsynced_mu_): paths with pieces not yet synced

  std::mutex prune_mu_;
  std::condition_variable prune_cv_;
  std::uint64_t prune_asked_ = 0;  // GUARDED_BY(prune_mu_)
  std::uint64_t prune_done_ = 0;   // GUARDED_BY(prune_mu_)
  bool stopping_ = false;          // GUARDED_BY(prune_mu_)
  std::thread pruner_;
  // Last: destroyed first, after writing what is pending.
  std::unique_ptr<StateFileWriter> writer_;
};

}  // namespace zv::p2p::client::storage
