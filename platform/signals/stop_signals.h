// StopSignals: the orderly stop of a program on SIGINT or SIGTERM, the two
// signals that a terminal (Ctrl-C) and a service manager (systemd, Docker,
// Kubernetes) send to end a program.
//
// Made in main before any other thread starts: it blocks both signals, and
// the further ones its options name, in the calling thread (every thread
// started later inherits the mask, and so does a program it executes) and
// takes them on one thread of its own, so that no signal ever interrupts or
// runs code on another thread. What happens to the first stop signal is the
// program's choice:
//   - held: Wait() returns it (a signal that came earlier is kept for it),
//     and `on_stop` runs as it arrives;
//   - ended at once until armed: until Arm() or Wait(), a stop signal ends
//     the process with the signal's own default action (status 128+signal,
//     nothing of the program runs), for start-ups that cannot be cut short;
//     from then on it is held.
// Later stop signals change nothing. Signals that arrive after the object is
// destroyed stay blocked and pending, so a program on its way out is not cut
// short either.
//
// Start and the destructor belong to the program's main thread; Arm, Wait,
// WaitUntil and Received may be called from any thread. The callbacks run on
// the signal thread, one at a time; they must not destroy the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/result.h"

namespace zv::platform::signals {

struct StopSignalOptions {
  // See the file comment: false holds a stop signal from the start.
  bool end_at_once_until_armed = false;
  // Runs once, with the first stop signal that is held.
  std::function<void(int)> on_stop{};
  // Taken by the same thread and handed to `on_other` each time they come
  // (a stack dump on SIGQUIT, a note on SIGUSR1); the program goes on. No
  // stop signal among them.
  std::vector<int> others{};
  std::function<void(int)> on_other{};
};

class StopSignals {
 public:
  // Blocks the signals and starts the signal thread. Fails when the
  // signals cannot be taken (no descriptor left, a thread that cannot be
  // made); the mask is then as it was.
  static Result<std::unique_ptr<StopSignals>> Start(StopSignalOptions options = {});

  // Stops and joins the signal thread (after a callback that runs); the
  // signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on a stop signal is held (no effect when held from the start).
  // A given `on_stop` takes the place of the options' one; when a stop
  // signal was held already, it runs at once, on the calling thread.
  void Arm(std::function<void(int)> on_stop = {});
  // Arms, then blocks until the first stop signal; returns its number.
  int Wait();
  // Like Wait, with a limit: the signal, or 0 at the deadline.
  int WaitUntil(std::chrono::steady_clock::time_point deadline);
  // The first stop signal held so far, or 0.
  int Received() const;

  // A signal's name as the programs log it: "interrupt", "terminated",
  // "user defined signal 1", "quit"; "signal <n>" for one without a name.
  static std::string Name(int sig);

 private:
  StopSignals(StopSignalOptions options, int signal_fd, int wake_fd);
  void Loop();
  void OnStop(int sig);

  const StopSignalOptions options_;  // on_stop aside
  const int signal_fd_;
  const int wake_fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(int)> on_stop_;  // GUARDED_BY(mu_)
  bool armed_ = false;                // GUARDED_BY(mu_)
  int received_ = 0;                  // GUARDED_BY(mu_)
  std::thread thread_;
};

}  // namespace zv::platform::signals
