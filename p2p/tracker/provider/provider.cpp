#include "p2p/tracker/provider/provider.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/byteutil/byteutil.h"
#include "platform/cache/lru.h"
#include "platform/format/format.h"
#include "platform/io/io.h"

namespace zv::p2p::tracker::provider {
namespace {

using common::byteutil::kPieceSize;
using common::store::BlobPart;
using common::store::FileInfo;

struct InfoEntry {
  std::mutex lock;                    // held while the information is computed
  std::optional<FileInfo> fileInfo;   // written under `lock` and infoCacheLock
};

// One piece. Reserved entries are held for writing until filled or released
// empty; the pieces of one window share its buffer.
struct ContentEntry {
  std::shared_mutex lock;
  std::shared_ptr<const std::string> window;  // guarded by `lock`
  std::size_t offset = 0, length = 0;         // guarded by `lock`
  bool Filled() const { return window != nullptr && length > 0; }
  std::string Content() const { return window->substr(offset, length); }
};

class EntryLock final : public common::store::FileLock {
 public:
  explicit EntryLock(std::shared_ptr<InfoEntry> e) : entry_(std::move(e)), lock_(entry_->lock) {}

 private:
  std::shared_ptr<InfoEntry> entry_;
  std::unique_lock<std::mutex> lock_;
};

// What loadOrStoreEntryInCache found: a filled entry, still locked in the
// asked mode, or the entries it reserved, held for writing.
struct Lookup {
  std::shared_ptr<ContentEntry> hit;
  std::shared_lock<std::shared_mutex> read;
  std::unique_lock<std::shared_mutex> write;
  std::vector<std::shared_ptr<ContentEntry>> reserved;
};

enum class Mode { kRead, kWrite };

class PieceRetrieverConsumerImpl final : public common::store::TrackerPieceRetrieverConsumer {
 public:
  PieceRetrieverConsumerImpl(std::shared_ptr<config::TrackerConfig> cfg, std::shared_ptr<commons::log::Logger> logger,
                             std::shared_ptr<common::store::PieceRetriever> blob_store)
      : config_(std::move(cfg)),
        logger_(std::move(logger)),
        pieceRetriever_(std::move(blob_store)),
        infoCache_(static_cast<std::size_t>(std::max<std::int64_t>(config_->GetFileInfoCacheSize(), 1))),
        contentCache_(static_cast<std::size_t>(std::max<std::int64_t>(config_->GetContentCacheSize(), 1))) {}

  zv::Result<FileInfo> FileInfoByFilename(const zv::Context& ctx, const std::string& filename) override {
    auto [entry, held] = GetOrStoreFromFileInfoCache(filename);
    if (entry->fileInfo) return *entry->fileInfo;
    auto info = pieceRetriever_->FileInfoByPath(ctx, filename, GenerateProcessPiece(ctx, filename));
    if (!info) return zv::Fail(info.error());  // left without information: the next call computes again
    std::lock_guard l(infoCacheLock_);
    entry->fileInfo = *info;
    return *info;
  }

  std::unique_ptr<common::store::FileLock> FileInfoLock(const zv::Context&, const std::string& filename) override {
    std::shared_ptr<InfoEntry> entry;
    {
      std::lock_guard l(infoCacheLock_);
      entry = infoCache_.Get(filename).value_or(nullptr);
    }
    if (!entry) return nullptr;
    return std::make_unique<EntryLock>(std::move(entry));
  }

  zv::Result<std::string> GetBinaryPartsByPathOrChecksum(const zv::Context& ctx, const std::string& checksum,
                                                         const std::string& path,
                                                         const std::vector<BlobPart>& parts) override {
    if (parts.size() == 1) {
      auto cached = ReadPartWithCache(ctx, checksum, path, parts[0]);
      if (!cached) return zv::Fail(cached.error());
      if (*cached) return std::move(**cached);
    }
    return ReadMultipleParts(ctx, checksum, path, parts);
  }

 private:
  // The entry of `filename`, its lock held by the caller.
  std::pair<std::shared_ptr<InfoEntry>, std::unique_lock<std::mutex>> GetOrStoreFromFileInfoCache(
      const std::string& filename) {
    // The new entry is held before the cache lock is taken: an entry's lock
    // is only ever taken before the cache lock, never under it.
    auto entry = std::make_shared<InfoEntry>();
    std::unique_lock held(entry->lock);
    std::unique_lock cache(infoCacheLock_);
    if (auto found = infoCache_.Get(filename)) {
      cache.unlock();
      held.unlock();
      std::unique_lock theirs((*found)->lock);
      return {*found, std::move(theirs)};
    }
    infoCache_.Add(filename, entry);
    return {entry, std::move(held)};
  }

  common::store::PieceProcessor GenerateProcessPiece(const zv::Context& ctx, const std::string& path) {
    auto counter = std::make_shared<std::int64_t>(0);
    return [this, ctx, path, counter](const std::string& file_checksum, std::int64_t piece_number,
                                      const common::store::MetaPiece&, std::string content) {
      {
        std::lock_guard l(contentCacheLock_);
        const auto capacity = static_cast<std::int64_t>(contentCache_.Capacity());
        if (static_cast<std::int64_t>(contentCache_.Len()) >= capacity && *counter >= capacity / 4) return;
      }
      ++*counter;
      const std::string hex = commons::crypto::primitives::HexEncode(file_checksum);
      auto found = LoadOrStoreEntryInCache(ctx, hex, path, piece_number * kPieceSize, kPieceSize, Mode::kWrite);
      if (found.hit) return;  // already there
      StoreContentInCache(std::make_shared<const std::string>(std::move(content)), found.reserved);
    };
  }

  static std::string ContentKey(const std::string& checksum_hex, const std::string& path, std::int64_t start) {
    return zv::format::Sprintf("%s|%s|%d|%d", checksum_hex, path, start, start + kPieceSize);
  }

  Lookup LoadOrStoreEntryInCache(const zv::Context& ctx, const std::string& checksum_hex, const std::string& path,
                                 std::int64_t start, std::int64_t window, Mode mode) {
    const std::string key = ContentKey(checksum_hex, path, start);
    std::shared_ptr<ContentEntry> seen_empty;
    while (true) {
      std::shared_ptr<ContentEntry> found;
      {
        std::lock_guard l(contentCacheLock_);
        found = contentCache_.Get(key).value_or(nullptr);
        if (!found || found == seen_empty) return Reserve(ctx, checksum_hex, path, start, window);
      }
      // Waits while the entry is being filled.
      Lookup out;
      if (mode == Mode::kRead) {
        out.read = std::shared_lock(found->lock);
      } else {
        out.write = std::unique_lock(found->lock);
      }
      if (found->Filled()) {
        logger_->Tracefc(ctx, "Found in cache for %s from %d to %d with size %d", path, start, start + kPieceSize,
                         found->length);
        out.hit = std::move(found);
        return out;
      }
      // Released empty (a failed read): reserve anew, unless another
      // request has reserved meanwhile, whose read we then wait for.
      seen_empty = std::move(found);
    }
  }

  // With contentCacheLock_ held.
  Lookup Reserve(const zv::Context& ctx, const std::string& checksum_hex, const std::string& path, std::int64_t start,
                 std::int64_t window) {
    Lookup out;
    const std::int64_t piece = start / kPieceSize;
    if (piece % 10 == 0) {
      logger_->Debugfc(ctx, "Store in cache for %s from %d to %d (calculated piece number %d)", path, start,
                       start + window, piece);
    }
    for (std::int64_t off = start; off < start + window; off += kPieceSize) {
      auto e = std::make_shared<ContentEntry>();
      e->lock.lock();  // released by StoreContentInCache or ReleaseEmpty
      contentCache_.Add(ContentKey(checksum_hex, path, off), e);
      out.reserved.push_back(std::move(e));
    }
    return out;
  }

  // Fills the reserved entries from `window` and releases them all. The
  // entries are held for writing, which guards their content; the cache
  // lock is not taken, so that it is only ever taken before an entry's.
  void StoreContentInCache(std::shared_ptr<const std::string> window,
                           const std::vector<std::shared_ptr<ContentEntry>>& reserved) {
    for (std::size_t k = 0; k < reserved.size(); ++k) {
      const std::size_t from = k * static_cast<std::size_t>(kPieceSize);
      if (from < window->size()) {
        reserved[k]->window = window;
        reserved[k]->offset = from;
        reserved[k]->length = std::min(window->size() - from, static_cast<std::size_t>(kPieceSize));
      }
      reserved[k]->lock.unlock();
    }
  }

  static void ReleaseEmpty(const std::vector<std::shared_ptr<ContentEntry>>& reserved) {
    for (const auto& e : reserved) e->lock.unlock();
  }

  // Content of a whole piece through the cache; none when the part is not
  // one whole piece.
  zv::Result<std::optional<std::string>> ReadPartWithCache(const zv::Context& ctx, const std::string& checksum,
                                                           const std::string& path, const BlobPart& part) {
    if (part.End - part.Start > kPieceSize || part.Start % kPieceSize != 0) return std::optional<std::string>();
    const std::string hex = commons::crypto::primitives::HexEncode(checksum);
    auto found = LoadOrStoreEntryInCache(ctx, hex, path, part.Start, kWindowSize, Mode::kRead);
    if (found.hit) return std::optional<std::string>(found.hit->Content());
    logger_->Debugfc(ctx, "Fetching from depotrix for %s from %d to %d", path, part.Start, part.Start + kWindowSize);
    auto data = ReadMultipleParts(ctx, checksum, path, {BlobPart{part.Start, part.Start + kWindowSize}});
    if (!data) {
      ReleaseEmpty(found.reserved);
      return zv::Fail(data.error());
    }
    auto window = std::make_shared<const std::string>(std::move(*data));
    StoreContentInCache(window, found.reserved);
    if (window->empty()) return std::optional<std::string>();  // nothing there: read directly
    return std::optional<std::string>(window->substr(0, static_cast<std::size_t>(kPieceSize)));
  }

  zv::Result<std::string> ReadMultipleParts(const zv::Context& ctx, const std::string& checksum,
                                            const std::string& path, const std::vector<BlobPart>& parts) {
    std::int64_t asked = 0;
    for (const auto& p : parts) asked += std::max<std::int64_t>(p.End - p.Start, 0);
    auto stream = pieceRetriever_->GetBinaryPartsByPathOrChecksum(
        ctx, commons::crypto::primitives::HexEncode(checksum), path, parts);
    if (!stream) return zv::Fail(stream.error());
    // Never hold more than was asked for.
    auto out = platform::io::ReadAll(**stream, static_cast<std::size_t>(asked));
    (void)(*stream)->Close();  // a failure to close changes nothing read
    if (!out) return zv::Fail(out.error());
    return std::move(*out);
  }

  const std::shared_ptr<config::TrackerConfig> config_;
  const std::shared_ptr<commons::log::Logger> logger_;
  const std::shared_ptr<common::store::PieceRetriever> pieceRetriever_;
  std::mutex infoCacheLock_;
  platform::cache::Lru<std::string, std::shared_ptr<InfoEntry>> infoCache_;  // guarded by infoCacheLock_
  std::mutex contentCacheLock_;
  platform::cache::Lru<std::string, std::shared_ptr<ContentEntry>> contentCache_;  // guarded by contentCacheLock_
};

}  // namespace

std::shared_ptr<common::store::TrackerPieceRetrieverConsumer> NewPieceRetrieverConsumer(
    const zv::Context&, std::shared_ptr<config::TrackerConfig> cfg, common::config::LoggerBearer& loggers,
    std::shared_ptr<common::store::PieceRetriever> blob_store) {
  return std::make_shared<PieceRetrieverConsumerImpl>(std::move(cfg), loggers.GetLogger("piece_retriever"),
                                                      std::move(blob_store));
}

}  // namespace zv::p2p::tracker::provider
