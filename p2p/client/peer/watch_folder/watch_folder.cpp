#include "p2p/client/peer/watch_folder/watch_folder.h"

#include <chrono>
#include <thread>

#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/util/sanitize.h"
#include "platform/filewatch/filewatch.h"
#include "platform/format/format.h"
#include "platform/fs/fs.h"

namespace zv::p2p::client::peer::watchfolder {

bool UniqueQueue::Add(const std::string& key, const std::string& value) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return false;
  if (data_.count(key) != 0) return true;
  cv_.wait(lock, [&] { return closed_ || order_.size() < capacity_; });
  if (closed_) return false;
  data_[key] = value;
  order_.push_back(key);
  cv_.notify_all();
  return true;
}

std::optional<std::pair<std::string, std::string>> UniqueQueue::Next(bool wait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (wait) cv_.wait(lock, [&] { return closed_ || !order_.empty(); });
  if (order_.empty()) return std::nullopt;
  std::string key = std::move(order_.front());
  order_.pop_front();
  auto it = data_.find(key);
  std::pair<std::string, std::string> out{key, it->second};
  data_.erase(it);
  cv_.notify_all();
  return out;
}

void UniqueQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

namespace {

namespace fw = platform::filewatch;
constexpr std::string_view kDownloadingSuffix = ".downloading";
constexpr std::size_t kQueueCapacity = 100;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What one started watch owns; shared by its threads.
struct Running {
  fw::Watcher watcher;
  UniqueQueue queue{kQueueCapacity};
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // GUARDED_BY(mu)
  std::thread events;
  std::thread worker;
};

class FolderWatcherImpl final : public FolderWatcher, public std::enable_shared_from_this<FolderWatcherImpl> {
 public:
  FolderWatcherImpl(std::shared_ptr<config::ClientConfig> cfg, common::config::LoggerBearer& loggers,
                    std::shared_ptr<storage::BitfieldStorageService> storage,
                    std::shared_ptr<tracker::TrackerService> tracker, std::shared_ptr<service::KeyService> keys)
      : logger_(loggers.GetLogger("folder_watcher")),
        cfg_(std::move(cfg)),
        tracker_(std::move(tracker)),
        storage_(std::move(storage)),
        keys_(std::move(keys)),
        sanitized_watch_folder_(tracker::SanitizeWatchFolder(cfg_->GetWatchFolder())) {}

  zv::Result<StopFunc> WatcherForWatchFolder(const zv::Context& ctx) override {
    const std::string folder = cfg_->GetWatchFolder();
    if (auto st = platform::fs::MakeDirAll(folder, 0755); !st) {
      return zv::Fail(zv::Errorf("Could not create watch folder %s. %+v", folder, st.error()));
    }
    auto run = std::make_shared<Running>();
    auto self = shared_from_this();
    run->events = std::thread([self, run, ctx] { self->EventLoop(ctx, *run); });
    run->worker = std::thread([self, run, ctx] { self->WorkerLoop(ctx, *run); });
    StopFunc stop = [run] {
      run->watcher.Close();
      run->queue.Close();
      {
        std::lock_guard<std::mutex> lock(run->mu);
        run->stopping = true;
      }
      run->cv.notify_all();
      if (run->events.joinable()) run->events.join();
      if (run->worker.joinable()) run->worker.join();
    };
    if (auto st = run->watcher.AddRecursive(folder); !st) {
      stop();
      return zv::Fail(zv::Errorf("Could not watch folder %s. %+v", folder, st.error()));
    }
    const auto scan = cfg_->GetWatchFolderScanInterval();
    const auto period = std::max<std::chrono::nanoseconds>(scan / 4, std::chrono::milliseconds(50));
    if (auto st = run->watcher.Start(period); !st) {
      stop();
      return zv::Fail(zv::Errorf("Critical error couldn't watch folder %+v", st.error()));
    }
    return stop;
  }

 private:
  void EventLoop(const zv::Context& ctx, Running& run) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(run.mu);
        if (run.stopping) return;
      }
      auto item = run.watcher.Next(std::chrono::milliseconds(200));
      if (!item) continue;
      if (item->error) {
        logger_->Warningfc(ctx, "Watching error: %+v", *item->error);
        continue;
      }
      HandleEvent(ctx, run, *item->event);
    }
  }

  void HandleEvent(const zv::Context& ctx, Running& run, const fw::Event& event) {
    if (event.is_dir) return;
    const std::string state_file = cfg_->GetStateFilePath();
    if (event.path == state_file || common::sanitize::Path(event.path) == common::sanitize::Path(state_file)) return;
    const std::string path = common::sanitize::Path(event.path);
    // Only what lies inside the folder names a watched file.
    if (!StartsWith(path, sanitized_watch_folder_)) return;
    auto known = storage_->FileStateIfExistByFilePath(ctx, path);
    switch (event.op) {
      case fw::Op::kRemove: {
        if (known) {
          if (auto st = storage_->RemoveFileState(ctx, known->first); !st) {
            logger_->Warningfc(ctx, "Can't remove file %s from state file: %+v", path, st.error());
          }
        }
        const std::string name = path.substr(sanitized_watch_folder_.size());
        if (auto st = tracker_->DeleteFile(keys_->AttachTokenToContext(ctx), name); !st) {
          logger_->Warningfc(ctx, "Can't remove file %s from tracker: %+v", path, st.error());
        } else {
          logger_->Debugfc(ctx, "File deleted from tracker %s", name);
        }
        return;
      }
      case fw::Op::kCreate:
      case fw::Op::kWrite:
      case fw::Op::kRename:
        (void)run.queue.Add(path, known ? known->first : "");  // false only once stopping
        return;
      case fw::Op::kChmod:
      case fw::Op::kMove:
        return;
    }
  }

  void WorkerLoop(const zv::Context& ctx, Running& run) {
    const auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg_->GetWatchFolderScanInterval());
    auto next = std::chrono::steady_clock::now() + tick;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(run.mu);
        if (run.cv.wait_until(lock, next, [&] { return run.stopping; })) return;
      }
      if (ctx.Done()) return;
      next += tick;
      while (auto entry = run.queue.Next(false)) UpdateStateForFile(ctx, entry->first, entry->second);
    }
  }

  bool IsDownloadingOrError(const zv::Context& ctx, const std::string& name, const std::string& path) {
    if (EndsWith(path, kDownloadingSuffix)) return true;
    auto state = storage_->FileStateIfExist(ctx, name);
    return state && state->Status == storage::FileStatus::kDownloading;
  }

  void UpdateStateForFile(const zv::Context& ctx, const std::string& path, const std::string& stored_name) {
    const std::string name = !stored_name.empty()                    ? stored_name
                             : StartsWith(path, sanitized_watch_folder_) ? path.substr(sanitized_watch_folder_.size())
                                                                         : path;
    if (IsDownloadingOrError(ctx, name, path)) return;
    const auto start = std::chrono::steady_clock::now();
    auto state = storage_->RecalculateFileState(ctx, name, path);
    const auto recalculated = std::chrono::steady_clock::now();
    if (!state) {
      logger_->Warningfc(ctx, "Watching error while generating to bitfield: %+v", state.error());
      return;
    }
    auto st = tracker_->ReportFile(keys_->AttachTokenToContext(ctx), state->Checksum, state->Size, name,
                                   state->Bitfield);
    const auto reported = std::chrono::steady_clock::now();
    logger_->Debugfc(ctx, "Reported file with name %s and checksum %s to tracker in %v; recalc: %v; tracker: %v", name,
                     commons::crypto::primitives::HexEncode(state->Checksum),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(reported - start),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(recalculated - start),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(reported - recalculated));
    if (!st) logger_->Warningfc(ctx, "Watching error while reporting to tracker: %+v", st.error());
  }

  const std::shared_ptr<commons::log::Logger> logger_;
  const std::shared_ptr<config::ClientConfig> cfg_;
  const std::shared_ptr<tracker::TrackerService> tracker_;
  const std::shared_ptr<storage::BitfieldStorageService> storage_;
  const std::shared_ptr<service::KeyService> keys_;
  const std::string sanitized_watch_folder_;
};

}  // namespace

std::shared_ptr<FolderWatcher> NewFolderWatcher(const zv::Context&, std::shared_ptr<config::ClientConfig> cfg,
                                                common::config::LoggerBearer& loggers,
                                                std::shared_ptr<storage::BitfieldStorageService> storage,
                                                std::shared_ptr<tracker::TrackerService> tracker,
                                                std::shared_ptr<service::KeyService> keys) {
  return std::make_shared<FolderWatcherImpl>(std::move(cfg), loggers, std::move(storage), std::move(tracker),
                                             std::move(keys));
}

}  // namespace zv::p2p::client::peer::watchfolder
