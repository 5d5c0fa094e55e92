#include "platform/gantry/file_provider.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

namespace zv::platform::gantry {

using Clock = std::chrono::steady_clock;

void FileProvider::Start(std::string directory, bool watch, Duration throttle, Apply apply, LogHook log) {
  directory_ = std::move(directory);
  watch_ = watch;
  throttle_ = throttle;
  apply_ = std::move(apply);
  log_ = std::move(log);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

void FileProvider::Stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  wake_fd_ = -1;
}

void FileProvider::Load() {
  auto cfg = LoadRoutesDirectory(directory_, [this](std::string_view m) { log_(LogLevel::kWarning, m); });
  if (!cfg) {
    log_(LogLevel::kError, "Error reading route files, keeping the previous configuration: " + cfg.error().Text());
    return;
  }
  apply_(std::move(*cfg));
}

void FileProvider::Loop() {
  int ino = -1;
  if (watch_) {
    ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (ino >= 0) {
      uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE;
      if (::inotify_add_watch(ino, directory_.c_str(), mask) < 0) {
        log_(LogLevel::kError, "Cannot watch " + directory_ + ": " + zv::ErrnoText(errno));
      }
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(directory_, ec)) {
        if (e.is_directory(ec)) ::inotify_add_watch(ino, e.path().c_str(), mask);
      }
    }
  }
  Load();
  std::optional<Clock::time_point> due;
  char events[4096];
  while (true) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {ino, POLLIN, 0}};
    int timeout = -1;
    if (due) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left));
    }
    int n = ::poll(fds, ino >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) break;
    if (ino >= 0 && (fds[1].revents & POLLIN)) {
      while (::read(ino, events, sizeof events) > 0) {
      }
      // Changes inside the throttle window fold into one reload.
      if (!due) due = Clock::now() + throttle_;
    }
    if (due && Clock::now() >= *due) {
      due.reset();
      Load();
    }
  }
  if (ino >= 0) ::close(ino);
}

}  // namespace zv::platform::gantry
