// The peer's file cache: every FileState by name, bounded by a number of
// unprotected files (checked at each Set) and a total size in MiB (checked
// by PruneCache). Evicting or removing an entry deletes its file and hands
// the remaining entries to the eviction callback, which writes the state
// file. Entries of downloads in progress are protected: never counted,
// never evicted.
//
// Safe for concurrent use. The eviction callback runs with the cache's lock
// held and must not call back into the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commons/log/logger.h"
#include "p2p/client/storage/state.h"
#include "platform/cache/lru.h"
#include "platform/context/context.h"

namespace zv::p2p::client::storage {

using Entry = std::shared_ptr<const FileState>;

// A copy of the map of entries (the entries are shared and immutable) and
// the cache's change count when it was taken: a later snapshot has a larger
// version.
struct Snapshot {
  std::map<std::string, Entry> entries;
  std::uint64_t version = 0;
};

using EvictedFunc = std::function<void(const zv::Context& ctx, const std::string& name, const Entry& entry,
                                       const Snapshot& remaining)>;

class LruSizeCache {
 public:
  LruSizeCache(zv::Context ctx, std::shared_ptr<commons::log::Logger> logger, std::int64_t max_files,
               std::int64_t max_mb, EvictedFunc on_evicted);

  // The entry under `name`; a found unprotected entry becomes the most recent.
  std::optional<Entry> Get(const std::string& name);
  // Stores `entry`, replacing an old one; evicts the least recent
  // unprotected entry when more than `max_files` of them are stored.
  void Set(const std::string& name, Entry entry);
  // Forgets `name` as an eviction does (its file is deleted); nothing when
  // not stored.
  void Remove(const std::string& name);
  Snapshot FullData();
  // Evicts the least recent unprotected entries while the files of all
  // unprotected entries add up to more than `max_mb` whole MiB.
  void PruneCache();
  std::size_t Length();

 private:
  void EvictLocked(const std::string& name);  // requires mu_
  std::int64_t TotalFilesSizeMB();

  const zv::Context ctx_;
  const std::shared_ptr<commons::log::Logger> logger_;
  const std::int64_t max_files_;
  const std::int64_t max_mb_;
  const EvictedFunc on_evicted_;
  std::mutex prune_mu_;  // one pruning at a time; taken before mu_
  std::mutex mu_;
  std::map<std::string, Entry> full_;           // GUARDED_BY(mu_)
  platform::cache::Lru<std::string, bool> order_;  // GUARDED_BY(mu_): unprotected names
  std::uint64_t version_ = 0;                   // GUARDED_BY(mu_)
};

}  // namespace zv::p2p::client::storage
