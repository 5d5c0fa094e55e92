#include "p2p/client/storage/lru_size_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zv::p2p::client::storage {

LruSizeCache::LruSizeCache(zv::Context ctx, std::shared_ptr<commons::log::Logger> logger, std::int64_t max_files,
                           std::int64_t max_mb, EvictedFunc on_evicted)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      max_files_(max_files < 1 ? 1 : max_files),
      max_mb_(max_mb),
      on_evicted_(std::move(on_evicted)),
      // One above the bound: Set evicts itself, with the file deletion and
      // the callback the order's silent drop would skip.
      order_(static_cast<std::size_t>(max_files_) + 1) {}

std::optional<Entry> LruSizeCache::Get(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = full_.find(name);
  if (it == full_.end()) return std::nullopt;
  (void)order_.Get(name);  // a use makes it the most recent
  return it->second;
}

void LruSizeCache::Set(const std::string& name, Entry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool is_protected = IsProtected(entry->Status);
  full_[name] = std::move(entry);
  ++version_;
  if (is_protected) {
    order_.Remove(name);
    return;
  }
  order_.Add(name, true);
  if (order_.Len() > static_cast<std::size_t>(max_files_)) {
    if (auto oldest = order_.Oldest()) EvictLocked(*oldest);
  }
}

void LruSizeCache::Remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (full_.count(name) != 0) EvictLocked(name);
}

void LruSizeCache::EvictLocked(const std::string& name) {
  order_.Remove(name);
  auto it = full_.find(name);
  if (it == full_.end()) return;
  Entry entry = std::move(it->second);
  full_.erase(it);
  ++version_;
  if (::unlink(entry->FilePath.c_str()) == 0) {
    logger_->Debugfc(ctx_, "Removed file from fs %s", entry->FilePath);
  } else if (errno != ENOENT) {
    logger_->Warningfc(ctx_, "Cleanup: could not remove file %s with path %s: %+v", name, entry->FilePath,
                       zv::SystemError("remove", entry->FilePath, errno));
  }
  if (on_evicted_) on_evicted_(ctx_, name, entry, Snapshot{full_, version_});
}

Snapshot LruSizeCache::FullData() {
  std::lock_guard<std::mutex> lock(mu_);
  return Snapshot{full_, version_};
}

std::size_t LruSizeCache::Length() {
  std::lock_guard<std::mutex> lock(mu_);
  return full_.size();
}

std::int64_t LruSizeCache::TotalFilesSizeMB() {
  std::int64_t total = 0;
  for (const auto& [name, entry] : FullData().entries) {
    if (IsProtected(entry->Status)) continue;
    struct stat st{};
    if (::lstat(entry->FilePath.c_str(), &st) != 0) {
      logger_->Warningfc(ctx_, "Could not retrieve file %s size for cache cleanup: %+v", entry->FilePath,
                         zv::SystemError("lstat", entry->FilePath, errno));
      continue;
    }
    total += static_cast<std::int64_t>(st.st_size) / 1048576;
  }
  return total;
}

void LruSizeCache::PruneCache() {
  std::lock_guard<std::mutex> prune(prune_mu_);
  for (;;) {
    const std::int64_t total = TotalFilesSizeMB();
    if (total <= max_mb_ || Length() == 0) return;
    logger_->Debugfc(ctx_, "Total file size is %d while limit is %d. Removing oldest file", total, max_mb_);
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t before = full_.size();
    if (auto oldest = order_.Oldest()) EvictLocked(*oldest);
    if (full_.size() == before) {
      logger_->Warningfc(ctx_, "Could not clean entry while running a cleanup on the state file cache");
      return;
    }
  }
}

}  // namespace zv::p2p::client::storage
