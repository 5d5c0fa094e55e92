// The watcher: polls system.yaml's stamp and refreshes the
// updatable keys after a change.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "commons/sysconfig/internal.h"
#include "commons/utils/osutil/osutil.h"

namespace zv::commons::sysconfig::internal {
std::optional<FileStamp> StampOf(const std::string& path, log::Logger& logger) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) logger.Errorfc(Context::Background(), "Failed to read file info, err: %v", SystemError("stat", path, e));
    return std::nullopt;
  }
  return FileStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_dev, st.st_ino};
}

void ConfigHolder::AddUpdateListener(UpdateListenersFunc listener) {
  if (!listener) return;
  std::lock_guard lock(watch_mu_);
  listeners_.push_back(std::move(listener));
}

void ConfigHolder::AddUpdatableKeys(const std::vector<std::string>& entries) {
  std::lock_guard lock(watch_mu_);
  added_keys_.insert(added_keys_.end(), entries.begin(), entries.end());
}

void ConfigHolder::StartWatcher(const LoadOpts& opts, std::optional<FileStamp> initial) {
  {
    std::lock_guard lock(watch_mu_);
    listeners_.insert(listeners_.begin(), opts.update_listeners.begin(), opts.update_listeners.end());
  }
  watch_stop_ = std::make_shared<WatchStop>();
  FileWatchConfig config = *opts.file_watch_config;
  std::weak_ptr<ConfigHolder> weak = weak_from_this();
  std::shared_ptr<log::Logger> logger = logger_;
  std::shared_ptr<WatchStop> stop = watch_stop_;
  std::string path = opts.config_file_path;
  watcher_ = std::thread([weak, logger, stop, config, path, initial] {
    auto on_done = config.context.OnDone([stop] { stop->Signal(); });
    FileStamp last = initial.value_or(FileStamp{});
    while (true) {
      {
        std::unique_lock lock(stop->mu);
        stop->cv.wait_for(lock, config.polling_interval, [&] { return stop->stop; });
        if (stop->stop) break;
      }
      auto self = weak.lock();
      if (!self) break;
      std::optional<FileStamp> now = StampOf(path, *logger);
      if (now && *now != last) {
        // A failed handling is not retried until the file changes again.
        last = *now;
        self->HandleChange(config, path);
      }
    }
    logger->Debugfc(Context::Background(), "Watcher config changes stopped gracefully");
  });
}

void ConfigHolder::StopWatcher() {
  if (watch_stop_) watch_stop_->Signal();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

ConfigHolder::~ConfigHolder() {
  if (watch_stop_) watch_stop_->Signal();
  if (watcher_.joinable()) {
    // Load's handle never lets the last reference go on the watcher's own
    // thread; should it happen all the same, the thread is about to end.
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
}

void ConfigHolder::HandleChange(const FileWatchConfig& config, const std::string& path) {
  const Context ctx = Context::Background();
  if (!utils::osutil::Exists(path)) {
    logger_->Errorfc(ctx, "Failed to reload resolvers, err: %v", Error("failed to get changes in the config file"));
    return;
  }
  auto fresh = std::make_shared<ConfigFileResolver>(path, logger_);
  if (auto read = fresh->ReadFile(); !read) {
    logger_->Errorfc(ctx, "Failed to reload resolvers, err: %v", read.error());
    return;
  }
  std::vector<std::string> entries = config.updatable_keys;
  std::vector<UpdateListenersFunc> listeners;
  {
    std::lock_guard lock(watch_mu_);
    entries.insert(entries.end(), added_keys_.begin(), added_keys_.end());
    listeners = listeners_;
  }
  if (file_resolver) {
    auto refresh = [&](const std::string& key) {
      if (file_resolver->RefreshFrom(key, *fresh)) logger_->Debugfc(ctx, "Config file parameter %v is updated", key);
    };
    for (const std::string& entry : entries) {
      if (!entry.ends_with("*")) {
        refresh(entry);
        continue;
      }
      std::string prefix = entry.substr(0, entry.size() - 1);
      std::set<std::string> keys;
      for (const std::string& k : AllKeys()) {
        if (k.starts_with(prefix)) keys.insert(k);
      }
      for (const std::string& k : fresh->AllKeys()) {
        if (k.starts_with(prefix)) keys.insert(k);
      }
      for (const std::string& k : keys) refresh(k);
    }
  }
  for (const UpdateListenersFunc& listener : listeners) {
    if (!listener) continue;
    if (auto st = listener(); !st) logger_->Errorfc(ctx, "Failed to execute update listener func, err: %v", st.error());
  }
}

}  // namespace zv::commons::sysconfig::internal
