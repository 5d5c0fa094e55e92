// The watch folder: files added or changed in it get their state computed
// and are reported to the tracker as held by this peer; files that
// disappear are forgotten and removed from the tracker. A recursive polling
// watcher feeds a de-duplicating queue, which a worker empties once per
// scan interval, so a file copied in many writes is recalculated at most
// once per tick.
//
// Safe for concurrent use. The threads belong to the started watch: its
// stop function stops and joins them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "p2p/client/global/config/config.h"
#include "p2p/client/peer/tracker/tracker.h"
#include "p2p/client/service/key_service.h"
#include "p2p/client/storage/bitfield_storage.h"
#include "p2p/common/config/config.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::client::peer::watchfolder {

// A first-in first-out queue of keys in which a key is pending at most
// once; a pending key keeps its first value. Safe for concurrent use.
class UniqueQueue {
 public:
  explicit UniqueQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  // Stores `value` unless `key` is pending; waits while `capacity` keys are
  // pending. Returns false, storing nothing, once the queue is closed.
  bool Add(const std::string& key, const std::string& value);
  // The next key and its value; none when nothing is pending (or, with
  // `wait`, once the queue is closed).
  std::optional<std::pair<std::string, std::string>> Next(bool wait);
  // Wakes every waiter; Add refuses from then on.
  void Close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> order_;            // GUARDED_BY(mu_)
  std::map<std::string, std::string> data_;  // GUARDED_BY(mu_)
  bool closed_ = false;                      // GUARDED_BY(mu_)
};

// Stops a started watch and waits for its threads; it must be called
// before the program ends (the threads hold the watch until then).
using StopFunc = std::function<void()>;

class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  // Creates the folder (0755), watches it and starts the event and worker
  // threads under `ctx`. Errors, which end the start: "Could not create
  // watch folder %s. %+v", "Could not watch folder %s. %+v", "Critical
  // error couldn't watch folder %+v".
  virtual zv::Result<StopFunc> WatcherForWatchFolder(const zv::Context& ctx) = 0;
};

std::shared_ptr<FolderWatcher> NewFolderWatcher(const zv::Context& ctx, std::shared_ptr<config::ClientConfig> cfg,
                                                common::config::LoggerBearer& loggers,
                                                std::shared_ptr<storage::BitfieldStorageService> storage,
                                                std::shared_ptr<tracker::TrackerService> tracker,
                                                std::shared_ptr<service::KeyService> keys);

}  // namespace zv::p2p::client::peer::watchfolder
