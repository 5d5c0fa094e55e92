// The watcher: polls system.yaml's modification time and refreshes the
// updatable keys after a change.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "commons/sysconfig/internal.h"
#include "commons/utils/osutil/osutil.h"

namespace zv::commons::sysconfig::internal {
std::optional<MTime> FileMTime(const std::string& path, log::Logger& logger) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) logger.Errorfc(Context::Background(), "Failed to read file info, err: %v", SystemError("stat", path, e));
    return std::nullopt;
  }
  return MTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void ConfigHolder::StartWatcher(const LoadOpts& opts, std::optional<MTime> initial) {
  listeners_ = opts.update_listeners;
  watch_stop_ = std::make_shared<WatchStop>();
  FileWatchConfig config = *opts.file_watch_config;
  std::weak_ptr<ConfigHolder> weak = weak_from_this();
  std::shared_ptr<log::Logger> logger = logger_;
  std::shared_ptr<WatchStop> stop = watch_stop_;
  std::string path = opts.config_file_path;
  watcher_ = std::thread([weak, logger, stop, config, path, initial] {
    auto on_done = config.context.OnDone([stop] { stop->Signal(); });
    MTime last = initial.value_or(MTime{0, 0});
    while (true) {
      {
        std::unique_lock lock(stop->mu);
        stop->cv.wait_for(lock, config.polling_interval, [&] { return stop->stop; });
        if (stop->stop) break;
      }
      auto self = weak.lock();
      if (!self) break;
      std::optional<MTime> now = FileMTime(path, *logger);
      if (now && *now > last) {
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
    // The last reference may go on the watcher's own task (from a listener).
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
  if (file_resolver) {
    auto refresh = [&](const std::string& key) {
      if (file_resolver->RefreshFrom(key, *fresh)) logger_->Debugfc(ctx, "Config file parameter %v is updated", key);
    };
    for (const std::string& entry : config.updatable_keys) {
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
  for (const UpdateListenersFunc& listener : listeners_) {
    if (!listener) continue;
    if (auto st = listener(); !st) logger_->Errorfc(ctx, "Failed to execute update listener func, err: %v", st.error());
  }
}

}  // namespace zv::commons::sysconfig::internal
