#pragma once

// The file provider: loads the route files of a folder, and when watching,
// loads them again after a change (changes within the throttle window fold
// into one load). Runs on a thread of its own that Stop joins.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/gantry/config.h"
#include "platform/gantry/dynamic.h"
#include "platform/gantry/server.h"

namespace zv::platform::gantry {

class FileProvider {
 public:
  using Apply = std::function<void(Configuration)>;

  FileProvider() = default;
  ~FileProvider() { Stop(); }
  FileProvider(const FileProvider&) = delete;
  FileProvider& operator=(const FileProvider&) = delete;

  // Starts the thread: a first load at once, then the watch. `apply` gets
  // each configuration read; `log` what was skipped or failed.
  void Start(std::string directory, bool watch, Duration throttle, Apply apply, LogHook log);
  // Ends the watch and joins the thread; safe to call twice.
  void Stop();

 private:
  void Loop();
  void Load();

  std::string directory_;
  bool watch_ = false;
  Duration throttle_{0};
  Apply apply_;
  LogHook log_;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace zv::platform::gantry
