#include "platform/signals/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdint>
#include <system_error>

namespace zv::platform::signals {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

bool IsStop(int sig) { return sig == SIGINT || sig == SIGTERM; }

// Ends the process the way `sig` would have without our mask: its default
// action, delivered to this thread, which alone lets it through.
[[noreturn]] void EndByDefaultAction(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  // Not reached: a stop signal's default action ends the process here.
  for (;;) ::pause();
}

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::Start(StopSignalOptions options) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  for (int sig : options.others) {
    if (IsStop(sig) || sigaddset(&set, sig) != 0) return Fail(Error("signal " + std::to_string(sig) + " cannot be taken"));
  }
  sigset_t previous;
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, &previous); err != 0) {
    return Fail(SystemError("pthread_sigmask", "", err));
  }
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  const int signal_errno = errno;
  const int wake_fd = signal_fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
  const int wake_errno = errno;
  if (signal_fd < 0 || wake_fd < 0) {
    if (signal_fd >= 0) ::close(signal_fd);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return Fail(signal_fd < 0 ? SystemError("signalfd", "", signal_errno) : SystemError("eventfd", "", wake_errno));
  }
  std::unique_ptr<StopSignals> out(new StopSignals(std::move(options), signal_fd, wake_fd));
  try {
    out->thread_ = std::thread([self = out.get()] { self->Loop(); });
  } catch (const std::system_error& e) {
    out.reset();  // closes both descriptors; there is no thread to join
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return Fail(Error(std::string("signal thread: ") + e.what()));
  }
  return out;
}

StopSignals::StopSignals(StopSignalOptions options, int signal_fd, int wake_fd)
    : options_(std::move(options)), signal_fd_(signal_fd), wake_fd_(wake_fd) {
  on_stop_ = options_.on_stop;
  armed_ = !options_.end_at_once_until_armed;
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);  // an eventfd write of 1 does not fail
    thread_.join();
  }
  ::close(signal_fd_);
  ::close(wake_fd_);
}

void StopSignals::Arm(std::function<void(int)> on_stop) {
  int held = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
    if (!on_stop) return;
    on_stop_ = on_stop;
    held = received_;
  }
  if (held != 0) on_stop(held);
}

int StopSignals::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  armed_ = true;
  cv_.wait(lock, [this] { return received_ != 0; });
  return received_;
}

int StopSignals::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  armed_ = true;
  cv_.wait_until(lock, deadline, [this] { return received_ != 0; });
  return received_;
}

int StopSignals::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::string StopSignals::Name(int sig) {
  const char* text = ::sigdescr_np(sig);
  if (text == nullptr) return "signal " + std::to_string(sig);
  std::string name = text;
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

void StopSignals::OnStop(int sig) {
  std::function<void(int)> on_stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (received_ != 0) return;  // later ones change nothing
    if (!armed_) EndByDefaultAction(sig);
    received_ = sig;
    on_stop = on_stop_;
  }
  cv_.notify_all();
  if (on_stop) on_stop(sig);
}

void StopSignals::Loop() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with two valid descriptors
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    const ssize_t n = ::read(signal_fd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;  // EINTR or EAGAIN: poll again
    const int sig = static_cast<int>(info.ssi_signo);
    if (IsStop(sig)) {
      OnStop(sig);
    } else if (options_.on_other) {
      options_.on_other(sig);
    }
  }
}

}  // namespace zv::platform::signals
